#include "editor.h"

#include <histedit.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "completion.h"

namespace kbtctl {

Editor::Editor(FILE *in, FILE *out, std::function<std::string()> prompt)
    : out_(out), prompt_(std::move(prompt)) {
    el_ = el_init("kbtctl", in, out, stderr);
    if (el_ == nullptr) return;
    hist_ = history_init();
    HistEvent ev;
    if (hist_ != nullptr) {
        history(hist_, &ev, H_SETSIZE, 1000);
        history(hist_, &ev, H_SETUNIQUE, 1);
        el_set(el_, EL_HIST, history, hist_);
    }
    el_set(el_, EL_CLIENTDATA, this);
    el_set(el_, EL_EDITOR, "emacs");
    // kbtctl takes the stop signals through its poll loop.
    el_set(el_, EL_SIGNAL, 0);
    el_set(el_, EL_PROMPT, &Editor::PromptText);
    el_set(el_, EL_ADDFN, "kbt-complete", "complete a command, word or file name", &Editor::OnTab);
    el_set(el_, EL_BIND, "^I", "kbt-complete", nullptr);
    // The user's ~/.editrc, as every libedit program reads it.
    el_source(el_, nullptr);
}

Editor::~Editor() {
    Close();
    if (el_ != nullptr) el_end(el_);
    if (hist_ != nullptr) history_end(hist_);
}

char *Editor::PromptText(editline *el) {
    void *self = nullptr;
    el_get(el, EL_CLIENTDATA, &self);
    auto *ed = static_cast<Editor *>(self);
    ed->prompt_text_ = ed->prompt_ ? ed->prompt_() : std::string("kbt> ");
    return const_cast<char *>(ed->prompt_text_.c_str());
}

void Editor::Open() {
    if (el_ == nullptr || open_) return;
    open_ = true;
    hidden_ = false;
    // Unbuffered: every read takes what the terminal has and returns; the
    // terminal is in the editor's mode and the prompt is drawn.
    el_set(el_, EL_UNBUFFERED, 1);
}

void Editor::Close() {
    if (el_ == nullptr || !open_) return;
    open_ = false;
    el_set(el_, EL_UNBUFFERED, 0);
}

Editor::Got Editor::Feed(std::string *line) {
    if (el_ == nullptr || !open_) return Got::kNothing;
    int count = 0;
    const char *buf = el_gets(el_, &count);
    // Ctrl-D on an empty line comes back as the end-of-file character
    // alone; a read error or the end of the terminal as nothing.
    if ((buf == nullptr && count <= 0) || (buf != nullptr && count == 1 && buf[0] == '\x04')) {
        std::fputc('\n', out_);
        std::fflush(out_);
        Close();
        return Got::kEnd;
    }
    if (buf == nullptr) return Got::kNothing;
    if (count <= 0 || (buf[count - 1] != '\n' && buf[count - 1] != '\r')) return Got::kNothing;
    line->assign(buf, static_cast<size_t>(count - 1));
    if (hist_ != nullptr && line->find_first_not_of(" \t") != std::string::npos) {
        HistEvent ev;
        history(hist_, &ev, H_ENTER, line->c_str());
    }
    Close();
    return Got::kLine;
}

void Editor::ClearLine() {
    if (el_ == nullptr || !open_) return;
    const LineInfo *li = el_line(el_);
    const int after = static_cast<int>(li->lastchar - li->cursor);
    const int all = static_cast<int>(li->lastchar - li->buffer);
    if (after > 0) el_cursor(el_, after);
    if (all > 0) el_deletestr(el_, all);
    std::fputs("^C\n", out_);
    std::fflush(out_);
    el_set(el_, EL_REFRESH);
}

void Editor::Hide() {
    if (el_ == nullptr || !open_ || hidden_) return;
    hidden_ = true;
    // The rows of the prompt and the typed text go blank from the first on;
    // the text printed takes their place. A line longer than the terminal
    // is wide takes more than one row: the cursor goes up to the first.
    const LineInfo *li = el_line(el_);
    int cols = 0;
    if (el_get(el_, EL_GETTC, "co", &cols) != 0 || cols <= 0) cols = 80;
    const size_t before = prompt_text_.size() + static_cast<size_t>(li->cursor - li->buffer);
    const size_t up = before / static_cast<size_t>(cols);
    std::fputc('\r', out_);
    if (up > 0) std::fprintf(out_, "\033[%zuA", up);
    std::fputs("\033[J", out_);
}

void Editor::Show() {
    if (el_ == nullptr || !open_ || !hidden_) return;
    hidden_ = false;
    std::fflush(out_);
    el_set(el_, EL_REFRESH);
}

void Editor::LoadHistory(const std::string &file) {
    HistEvent ev;
    if (hist_ != nullptr && !file.empty()) history(hist_, &ev, H_LOAD, file.c_str());
}

void Editor::SaveHistory(const std::string &file) {
    HistEvent ev;
    if (hist_ != nullptr && !file.empty()) history(hist_, &ev, H_SAVE, file.c_str());
}

unsigned char Editor::OnTab(editline *el, int) {
    void *self = nullptr;
    el_get(el, EL_CLIENTDATA, &self);
    return static_cast<Editor *>(self)->CompleteWord();
}

unsigned char Editor::CompleteWord() {
    const LineInfo *li = el_line(el_);
    const std::string before(li->buffer, static_cast<size_t>(li->cursor - li->buffer));
    const Completion c = Complete(before);
    if (c.candidates.empty()) return CC_REFRESH_BEEP;
    const std::string typed = before.substr(c.word_start);
    std::string add = CommonPrefix(c.candidates).substr(typed.size());
    if (c.candidates.size() == 1 && (add.empty() || add.back() != '/') &&
        (c.candidates[0].empty() || c.candidates[0].back() != '/'))
        add += ' ';
    if (!add.empty()) {
        el_insertstr(el_, add.c_str());
        return CC_REFRESH;
    }
    // Nothing to add: the choices, in columns below the line.
    size_t width = 0;
    for (const auto &w : c.candidates)
        width = std::max(width, w.size());
    const size_t cols = std::max<size_t>(1, 80 / (width + 2));
    std::string list = "\n";
    for (size_t i = 0; i < c.candidates.size(); ++i) {
        std::string cell = c.candidates[i];
        if ((i + 1) % cols != 0 && i + 1 < c.candidates.size()) cell.resize(width + 2, ' ');
        list += cell;
        if ((i + 1) % cols == 0 || i + 1 == c.candidates.size()) list += "\n";
    }
    std::fputs(list.c_str(), out_);
    std::fflush(out_);
    return CC_REDISPLAY;
}

} // namespace kbtctl
