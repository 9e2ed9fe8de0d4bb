// The line editor of the interactive mode on a terminal (libedit): a prompt
// that shows the radio state, history, Tab completion, and a prompt and
// partly typed line that are drawn again below every line printed while
// the user types. The editor owns the terminal's mode while its prompt is
// up; a command runs with the terminal as the editor found it.
#ifndef KBTCTL_EDITOR_H
#define KBTCTL_EDITOR_H

#include <functional>
#include <string>

#include "output.h"

struct editline;
struct history;

namespace kbtctl {

class Editor : public Screen {
public:
    // prompt gives the prompt text each time it is drawn.
    Editor(FILE *in, FILE *out, std::function<std::string()> prompt);
    ~Editor() override;
    Editor(const Editor &) = delete;
    Editor &operator=(const Editor &) = delete;

    // False when the editor could not be set up.
    bool ok() const { return el_ != nullptr; }
    // Shows the prompt; the terminal goes into the editor's mode.
    void Open();
    // Takes the prompt away (the line typed so far is kept); the terminal
    // goes back to the mode the editor found.
    void Close();

    enum class Got { kNothing, kLine, kEnd };
    // Reads what the terminal has: a character, a key. kLine with the
    // finished line (the prompt is closed then), kEnd at Ctrl-D on an empty
    // line.
    Got Feed(std::string *line);
    // Ctrl-C at the prompt: the typed text is dropped, a fresh prompt drawn.
    void ClearLine();

    // Screen: around a line printed while the prompt is up.
    void Hide() override;
    void Show() override;

    void LoadHistory(const std::string &file);
    void SaveHistory(const std::string &file);

private:
    static char *PromptText(editline *el);
    static unsigned char OnTab(editline *el, int ch);
    unsigned char CompleteWord();

    editline *el_ = nullptr;
    history *hist_ = nullptr;
    FILE *out_;
    std::function<std::string()> prompt_;
    std::string prompt_text_;
    bool open_ = false;
    bool hidden_ = false;
};

} // namespace kbtctl

#endif // KBTCTL_EDITOR_H
