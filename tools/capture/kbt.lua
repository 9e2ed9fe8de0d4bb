-- Wireshark dissector for libkbt capture files (docs/capture.md): the
-- capture pseudo-header of link type LINKTYPE_USER0 (147), the frames of the
-- service protocol field by field, and the library's local events.
--
--   tshark -X lua_script:/usr/share/kbt/wireshark/kbt.lua -r session.pcapng
--
-- or copy this file into Wireshark's personal Lua plugin folder.

local kbt = Proto("kbt", "libkbt capture")

local KIND = { [1] = "sent", [2] = "received", [3] = "event" }
local EVENT = {
    [1] = "CaptureOn", [2] = "LinkLost", [3] = "LinkUp", [4] = "RequestFailed",
    [5] = "RequestRefused", [6] = "LineChange",
}
local BASE = {
    [1] = "BtState", [2] = "CreatHdl", [3] = "DelHdl", [4] = "OpenBt", [5] = "CloseBt",
    [6] = "PairInfo", [7] = "PairStatus", [8] = "PairConfirm", [9] = "GetPairRecord",
    [10] = "DelPairRecord", [12] = "PairActive", [13] = "SetDevName", [14] = "GetDevName",
    [15] = "SetScanMode", [16] = "GetScanMode", [17] = "SppStart", [18] = "SppStop",
    [19] = "SppSend", [20] = "SppData", [21] = "SppState", [22] = "FtpState", [23] = "FtpOpen",
    [24] = "FtpClose", [25] = "FtpPush", [26] = "SppConnect",
}
local NOTIFY = { [1] = true, [6] = true, [7] = true, [20] = true, [21] = true, [22] = true }

local F = {
    magic = ProtoField.uint32("kbt.magic", "Magic", base.HEX),
    version = ProtoField.uint16("kbt.version", "Version"),
    hdrlen = ProtoField.uint16("kbt.hdrlen", "Pseudo-header length"),
    kind = ProtoField.uint8("kbt.kind", "Kind", base.DEC, KIND),
    dir = ProtoField.string("kbt.dir", "Direction"),
    event = ProtoField.uint8("kbt.event", "Event", base.DEC, EVENT),
    flags = ProtoField.uint16("kbt.flags", "Flags", base.HEX),
    has_seq = ProtoField.bool("kbt.flags.seq", "Sequence number", 16, nil, 0x0001),
    redacted = ProtoField.bool("kbt.flags.redacted", "Secrets redacted", 16, nil, 0x0002),
    secrets = ProtoField.bool("kbt.flags.secrets", "File keeps secrets", 16, nil, 0x0004),
    pid = ProtoField.uint32("kbt.pid", "Process"),
    hdl = ProtoField.uint32("kbt.hdl", "Handle", base.HEX),
    linkgen = ProtoField.uint32("kbt.linkgen", "Link generation"),
    seq = ProtoField.uint32("kbt.seq", "Sequence number"),
    wall = ProtoField.uint64("kbt.wall_ns", "Wall clock (ns)"),
    mono = ProtoField.uint64("kbt.mono_ns", "Monotonic clock (ns)"),
    id = ProtoField.uint32("kbt.id", "Message identifier"),
    type = ProtoField.uint32("kbt.type", "Type"),
    plen = ProtoField.uint32("kbt.plen", "Payload length"),
    msg = ProtoField.string("kbt.msg", "Message"),
    ev_name = ProtoField.string("kbt.ev.name", "Event name"),
    ev_id = ProtoField.uint32("kbt.ev.id", "Event message identifier"),
    ev_ctx = ProtoField.uint32("kbt.ev.ctx", "Event Ctx", base.HEX),
    ev_value1 = ProtoField.int32("kbt.ev.value1", "Event value 1"),
    ev_value2 = ProtoField.int32("kbt.ev.value2", "Event value 2"),
}

-- The fields of the messages: hex words, signed words, texts of a fixed
-- width and bytes (to the end of the frame when the width is 0).
local FIELD_TYPES = {
    zero = "int", hdl = "hex", ctx = "hex", power = "int", reset = "int", answer = "int",
    addr = "text", flag = "int", devinfo = "text", index = "int", mode = "int", name = "text",
    datalen = "int", data = "bytes", remotedir = "text", remotename = "text", localdir = "text",
    localname = "text", ver1 = "text", ver2 = "text", value = "int", state = "int",
    result = "int", openmode = "int", block1 = "bytes", block2 = "bytes", block = "bytes",
    count = "int", records = "bytes",
}
local MF = {}
for name, t in pairs(FIELD_TYPES) do
    local abbr = "kbt.f." .. name
    if t == "hex" then
        MF[name] = ProtoField.uint32(abbr, name, base.HEX)
    elseif t == "int" then
        MF[name] = ProtoField.int32(abbr, name)
    elseif t == "text" then
        MF[name] = ProtoField.string(abbr, name)
    else
        MF[name] = ProtoField.bytes(abbr, name)
    end
end

local list = {}
for _, f in pairs(F) do list[#list + 1] = f end
for _, f in pairs(MF) do list[#list + 1] = f end
kbt.fields = list

-- { name, offset, width } in payload offsets; the type comes from
-- FIELD_TYPES. Width 0 for bytes: to the end of the frame.
local HC = { { "hdl", 0, 4 }, { "ctx", 4, 4 } }
local REQ = {
    [2] = { { "zero", 0, 4 }, { "hdl", 4, 4 } },
    [3] = { { "hdl", 0, 4 } },
    [4] = { { "power", 0, 4 }, { "reset", 4, 4 }, { "hdl", 8, 4 }, { "ctx", 12, 4 } },
    [5] = HC, [9] = HC, [14] = HC, [16] = HC, [17] = HC, [18] = HC, [24] = HC,
    [8] = { { "answer", 0, 4 }, { "addr", 4, 128 }, { "hdl", 132, 4 }, { "ctx", 136, 4 } },
    [12] = { { "flag", 0, 4 }, { "devinfo", 4, 128 }, { "hdl", 132, 4 }, { "ctx", 136, 4 } },
    [10] = { { "index", 0, 4 }, { "hdl", 4, 4 }, { "ctx", 8, 4 } },
    [15] = { { "mode", 0, 4 }, { "hdl", 4, 4 }, { "ctx", 8, 4 } },
    [13] = { { "name", 0, 128 }, { "hdl", 128, 4 }, { "ctx", 132, 4 } },
    [23] = { { "name", 0, 128 }, { "hdl", 128, 4 }, { "ctx", 132, 4 } },
    [26] = { { "addr", 0, 128 }, { "hdl", 128, 4 }, { "ctx", 132, 4 } },
    [19] = { { "hdl", 0, 4 }, { "ctx", 4, 4 }, { "datalen", 8, 4 }, { "data", 12, 0 } },
    [25] = {
        { "remotedir", 0, 256 }, { "remotename", 256, 256 }, { "localdir", 512, 256 },
        { "localname", 768, 256 }, { "hdl", 1024, 4 }, { "ctx", 1028, 4 },
    },
}
local RESULT = { { "result", 0, 4 }, { "hdl", 4, 4 }, { "ctx", 8, 4 } }
local RSP = {
    [1] = {
        { "hdl", 0, 4 }, { "ver1", 4, 256 }, { "ver2", 260, 256 }, { "value", 516, 4 },
        { "state", 520, 4 },
    },
    [4] = { { "result", 0, 4 }, { "openmode", 4, 4 }, { "hdl", 16, 4 }, { "ctx", 20, 4 } },
    [6] = { { "hdl", 0, 4 }, { "block1", 4, 128 }, { "block2", 132, 0 } },
    [7] = { { "hdl", 0, 4 }, { "value", 4, 4 }, { "block", 8, 0 } },
    [9] = {
        { "result", 0, 4 }, { "hdl", 4, 4 }, { "ctx", 8, 4 }, { "count", 12, 4 },
        { "records", 16, 0 },
    },
    [14] = { { "result", 0, 4 }, { "name", 4, 128 }, { "hdl", 132, 4 }, { "ctx", 136, 4 } },
    [16] = { { "result", 0, 4 }, { "mode", 4, 4 }, { "hdl", 8, 4 }, { "ctx", 12, 4 } },
    [19] = { { "result", 0, 4 }, { "value", 4, 4 }, { "hdl", 8, 4 }, { "ctx", 12, 4 } },
    [20] = { { "hdl", 0, 4 }, { "datalen", 4, 4 }, { "data", 8, 0 } },
    [21] = { { "hdl", 0, 4 }, { "value", 4, 4 }, { "state", 8, 4 } },
    [22] = { { "hdl", 0, 4 }, { "value", 4, 4 }, { "state", 8, 4 } },
}

-- The secret parts that a redacted frame replaced: { offset, width }.
local SECRET_REQ = { [8] = { 0, 4 }, [12] = { 4, 128 } }
local SECRET_RSP = { [6] = { 4, 0 }, [7] = { 8, 0 }, [9] = { 16, 0 } }

local function msg_name(kind, id)
    local b = BASE[id]
    if b == nil then return "Id" .. id end
    if kind == 1 then
        if NOTIFY[id] then return "Id" .. id end
        return b .. "Req"
    end
    if id == 2 or id == 3 then return "Id" .. id end
    return b .. (NOTIFY[id] and "Ind" or "Rsp")
end

-- The text of a zero-terminated field: up to its first zero byte.
local function text_of(range)
    local s = range:raw()
    local z = s:find("\0", 1, true)
    if z ~= nil then s = s:sub(1, z - 1) end
    return s
end

local function is_secret(kind, id, off)
    local s = (kind == 1) and SECRET_REQ[id] or SECRET_RSP[id]
    if s == nil then return false end
    return off >= s[1] and (s[2] == 0 or off < s[1] + s[2])
end

local function add_fields(tree, tvb, po, kind, id, le, redacted)
    local layout = (kind == 1) and REQ[id] or RSP[id]
    if layout == nil and kind == 2 and id ~= 2 and id ~= 3 then layout = RESULT end
    if layout == nil then return end
    local plen = tvb:len() - po
    for _, fd in ipairs(layout) do
        local name, off, width = fd[1], fd[2], fd[3]
        local t = FIELD_TYPES[name]
        if off > plen or (off == plen and t ~= "bytes") then break end
        local item
        if t == "hex" or t == "int" then
            if off + 4 > plen then break end
            local r = tvb(po + off, 4)
            item = le and tree:add_le(MF[name], r) or tree:add(MF[name], r)
        elseif t == "text" then
            local w = math.min(width, plen - off)
            local r = tvb(po + off, w)
            item = tree:add(MF[name], r, text_of(r))
        else
            local w = (width == 0) and (plen - off) or math.min(width, plen - off)
            if w > 0 then
                item = tree:add(MF[name], tvb(po + off, w))
            else
                item = tree:add(MF[name], tvb(po + off, 0), ByteArray.new())
            end
        end
        if redacted and item ~= nil and is_secret(kind, id, off) then
            item:append_text(" [redacted]")
        end
    end
end

function kbt.dissector(tvb, pinfo, tree)
    if tvb:len() < 48 then return 0 end
    local le
    if tvb(0, 4):le_uint() == 0x4B425443 then
        le = true
    elseif tvb(0, 4):uint() == 0x4B425443 then
        le = false
    else
        return 0
    end
    local function u32(off) return le and tvb(off, 4):le_uint() or tvb(off, 4):uint() end
    local function add(t, f, off, len)
        if le then return t:add_le(f, tvb(off, len)) end
        return t:add(f, tvb(off, len))
    end

    pinfo.cols.protocol = "KBT"
    local hdrlen = le and tvb(6, 2):le_uint() or tvb(6, 2):uint()
    local kind = tvb(8, 1):uint()
    local flags = le and tvb(10, 2):le_uint() or tvb(10, 2):uint()
    local root = tree:add(kbt, tvb())
    local ph = root:add(kbt, tvb(0, hdrlen), "Capture pseudo-header")
    add(ph, F.magic, 0, 4)
    add(ph, F.version, 4, 2)
    add(ph, F.hdrlen, 6, 2)
    ph:add(F.kind, tvb(8, 1))
    ph:add(F.dir, tvb(8, 1), KIND[kind] or "?")
    ph:add(F.event, tvb(9, 1))
    local fl = add(ph, F.flags, 10, 2)
    if le then
        fl:add_le(F.has_seq, tvb(10, 2)); fl:add_le(F.redacted, tvb(10, 2)); fl:add_le(F.secrets, tvb(10, 2))
    else
        fl:add(F.has_seq, tvb(10, 2)); fl:add(F.redacted, tvb(10, 2)); fl:add(F.secrets, tvb(10, 2))
    end
    add(ph, F.pid, 12, 4)
    add(ph, F.hdl, 16, 4)
    add(ph, F.linkgen, 20, 4)
    if (flags % 2) == 1 then add(ph, F.seq, 24, 4) end
    add(ph, F.wall, 32, 8)
    add(ph, F.mono, 40, 8)

    local po = hdrlen
    if kind == 3 then
        local ev = tvb(9, 1):uint()
        local name = EVENT[ev] or ("Event" .. ev)
        local et = root:add(kbt, tvb(po), "Event: " .. name)
        et:add(F.ev_name, tvb(9, 1), name)
        if tvb:len() >= po + 16 then
            add(et, F.ev_id, po, 4)
            add(et, F.ev_ctx, po + 4, 4)
            add(et, F.ev_value1, po + 8, 4)
            add(et, F.ev_value2, po + 12, 4)
        end
        pinfo.cols.info = "event " .. name
        return tvb:len()
    end
    if tvb:len() < po + 12 then return tvb:len() end
    local id = u32(po)
    local name = msg_name(kind, id)
    local mt = root:add(kbt, tvb(po), name)
    add(mt, F.id, po, 4)
    add(mt, F.type, po + 4, 4)
    add(mt, F.plen, po + 8, 4)
    mt:add(F.msg, tvb(po, 4), name)
    local redacted = math.floor(flags / 2) % 2 == 1
    add_fields(mt, tvb, po + 12, kind, id, le, redacted)
    pinfo.cols.info = (KIND[kind] or "?") .. " " .. name .. (redacted and " [redacted]" or "")
    return tvb:len()
end

DissectorTable.get("wtap_encap"):add(wtap.USER0, kbt)
