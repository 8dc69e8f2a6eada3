/*
 * Splits INI text into line spans, finds the first matching section and the first matching key in
 * it, then reads that key's value or rebuilds the text with one line changed or added. SplitLines
 * gives byte offsets, Locate walks them, and IniFindInText and IniWriteInText work only on those
 * offsets, so the text must stay alive while they run. The file-level calls wrap these helpers in
 * ReadAll, ReadForUpdate and WriteAll, and each holds IniLock for the whole read, or the whole
 * read and rewrite.
 */
#include "platform/ini.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/fd_io.h"
#include "platform/text.h"

namespace orvex {
namespace {

// A single lock serves every file-level call, so within this process the truncate-and-write in
// WriteAll is never interleaved with another call's read or write.
std::mutex& IniLock() {
    static std::mutex lock;
    return lock;
}

// For "a=1\r\nb" the lines are {0,3,5} and {5,6,6}: a CR just before the LF is left out of the
// content, and a last line without a break ends at the text's size.
struct Line {
    std::size_t begin;  // first byte of the line
    std::size_t end;    // one past the last content byte (before CR/LF)
    std::size_t next;   // first byte of the next line
};

// Empty text gives no lines, and a final "\n" adds no empty line after it.
std::vector<Line> SplitLines(std::string_view text) {
    std::vector<Line> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::size_t stop = nl == std::string_view::npos ? text.size() : nl;
        std::size_t end = stop;
        if (end > pos && text[end - 1] == '\r') {
            --end;
        }
        lines.push_back({pos, end, nl == std::string_view::npos ? text.size() : nl + 1});
        pos = lines.back().next;
    }
    return lines;
}

// Removes spaces and tabs at both ends, and also CRs at the end.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The section name of a "[name]" line, or nothing for another kind of line.
std::optional<std::string_view> SectionName(std::string_view line) {
    line = Trim(line);
    if (line.empty() || line.front() != '[') {
        return std::nullopt;
    }
    // Without a ']' the name runs to the end of the line, and anything after ']' is ignored: "[
    // Main ] x" gives "Main".
    std::size_t close = line.find(']');
    std::string_view name =
        line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    return Trim(name);
}

struct KeyLine {
    std::string_view key;
    std::string_view value;
};

// Lines starting with ';' and lines with no '=' are not keys. The split is at the first '=', so "
// k = a=b " gives key "k" and value "a=b".
std::optional<KeyLine> SplitKey(std::string_view line) {
    std::string_view t = Trim(line);
    if (t.empty() || t.front() == ';') {
        return std::nullopt;
    }
    std::size_t eq = t.find('=');
    if (eq == std::string_view::npos) {
        return std::nullopt;
    }
    return KeyLine{Trim(t.substr(0, eq)), Trim(t.substr(eq + 1))};
}

// New keys go after lastContent rather than at the section's last line, so blank lines before the
// next header stay below the added key.
struct Located {
    bool sectionFound = false;
    std::size_t sectionLine = 0;  // index of the header line
    std::size_t lastContent = 0;  // last non-blank line of the section (the header when empty)
    bool keyFound = false;
    std::size_t keyLine = 0;
};

// Header lines are tested before key lines, so "[x]=y" counts as a header. An empty key only
// locates the section.
Located Locate(std::string_view text, const std::vector<Line>& lines, std::string_view section,
               std::string_view key) {
    Located at;
    bool inside = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = text.substr(lines[i].begin, lines[i].end - lines[i].begin);
        if (auto name = SectionName(line)) {
            if (inside) {
                break;  // the first section of that name ends here
            }
            if (EqualsNoCase(*name, section)) {
                inside = true;
                at.sectionFound = true;
                at.sectionLine = i;
                at.lastContent = i;
            }
            continue;
        }
        if (!inside) {
            continue;
        }
        if (!Trim(line).empty()) {
            at.lastContent = i;
        }
        if (!at.keyFound && !key.empty()) {
            if (auto kv = SplitKey(line); kv && EqualsNoCase(kv->key, key)) {
                at.keyFound = true;
                at.keyLine = i;
            }
        }
    }
    return at;
}

// Skips only the three UTF-8 byte-order-mark bytes; no other byte-order mark is recognised.
std::string_view SkipBom(std::string_view text) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
        text.remove_prefix(3);
    }
    return text;
}

// Only the first line break is checked. Text with no break at all, including a new file, gets CR
// LF.
std::string_view LineEnding(std::string_view text) {
    std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
        return "\r\n";
    }
    return nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

// With Refuse the file is opened through OpenOwnFile without create, so a link, folder or pipe
// fails here. After a failed open, ReadForUpdate inspects the errno that open left.
std::optional<std::string> ReadAll(const std::string& path, IniLinks links = IniLinks::Follow) {
    int fd = links == IniLinks::Refuse ? OpenOwnFile(path, O_RDONLY, false)
                                       : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

// The text a write starts from: the file's, or none for a missing file; nothing when the file is
// there but cannot be read, so that a write never replaces what it could not see.
std::optional<std::string> ReadForUpdate(const std::string& path, IniLinks links = IniLinks::Follow) {
    if (auto text = ReadAll(path, links)) {
        return text;
    }
    return errno == ENOENT ? std::optional<std::string>(std::string()) : std::nullopt;
}

// With Follow a missing file is created with mode 0644; in both modes an existing file is
// truncated before the new text is written.
bool WriteAll(const std::string& path, std::string_view data, IniLinks links = IniLinks::Follow) {
    int fd = links == IniLinks::Refuse ? OpenOwnFile(path, O_WRONLY | O_TRUNC, true)
                                       : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    bool ok = WriteFully(fd, data.data(), data.size());
    return ::close(fd) == 0 && ok;
}

// Removes one pair of the same quote character: "'x'" gives x, "\"x'" stays as it is, and a lone
// quote stays because at least two characters are needed.
std::string Unquote(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
    }
    return std::string(v);
}

}  // namespace

std::optional<std::string> IniFindInText(std::string_view raw, std::string_view section,
                                         std::string_view key) {
    // decoded owns the converted bytes, and text points into it, so the string must outlive every
    // use of text below.
    std::string decoded;
    std::string_view text = SkipBom(raw);
    if (!IsValidUtf8(text)) {
        decoded = GbkToUtf8(text);
        text = decoded;
    }
    auto lines = SplitLines(text);
    Located at = Locate(text, lines, section, key);
    if (!at.keyFound) {
        return std::nullopt;
    }
    // SplitKey cannot fail here, because Locate only marks a key line after SplitKey matched it.
    const Line& l = lines[at.keyLine];
    auto kv = SplitKey(text.substr(l.begin, l.end - l.begin));
    return Unquote(kv->value);
}

std::string IniWriteInText(std::string_view raw, std::string_view section, std::string_view key,
                           std::string_view value) {
    std::string_view text = raw;
    auto lines = SplitLines(text);
    Located at = Locate(text, lines, section, key);
    std::string_view eol = LineEnding(text);
    // The entry is written as key=value without spaces, so a replaced line loses its indentation
    // and spacing while its original line ending is kept.
    std::string entry = std::string(key) + "=" + std::string(value);
    std::string out;
    if (at.keyFound) {
        const Line& l = lines[at.keyLine];
        out.append(text.substr(0, l.begin));
        out.append(entry);
        out.append(text.substr(l.end));
    } else if (at.sectionFound) {
        // For "[s]\r\na=1\r\n\r\n[t]\r\n", adding b=2 puts "b=2\r\n" right after "a=1\r\n", ahead
        // of the blank line.
        const Line& l = lines[at.lastContent];
        out.append(text.substr(0, l.next));
        // The section's last line had no line break (a lone CR does not end a line either).
        if (l.next == text.size() && (text.empty() || text.back() != '\n')) {
            out.append(eol);
        }
        out.append(entry).append(eol);
        out.append(text.substr(l.next));
    } else {
        out.append(text);
        // With an empty key only the header is added; IniEnsureSection relies on this.
        if (!out.empty() && out.back() != '\n') {
            out.append(eol);
        }
        out.append("[").append(section).append("]").append(eol);
        if (!key.empty()) {
            out.append(entry).append(eol);
        }
    }
    return out;
}

std::string IniRead(const std::string& path, std::string_view section, std::string_view key,
                    std::string_view def, std::size_t bufferChars) {
    std::optional<std::string> value;
    {
        std::lock_guard guard(IniLock());
        // A file that cannot be opened is handled the same way as a missing key, so the caller
        // gets def.
        if (auto text = ReadAll(path)) {
            value = IniFindInText(*text, section, key);
        }
    }
    std::string result = value ? std::move(*value) : std::string(def);
    // With bufferChars 5 at most 4 characters remain, which matches a Windows-style buffer that
    // holds its terminator.
    if (bufferChars > 0) {
        result = CutToChars(result, bufferChars - 1);
    }
    return result;
}

std::optional<std::string> IniFind(const std::string& path, std::string_view section, std::string_view key) {
    std::lock_guard guard(IniLock());
    auto text = ReadAll(path);
    if (!text) {
        return std::nullopt;
    }
    return IniFindInText(*text, section, key);
}

bool IniWrite(const std::string& path, std::string_view section, std::string_view key, std::string_view value,
              IniLinks links) {
    std::lock_guard guard(IniLock());
    // A file that exists but cannot be read gives nullopt here, so nothing is written and its
    // contents survive.
    const auto text = ReadForUpdate(path, links);
    return text && WriteAll(path, IniWriteInText(*text, section, key, value), links);
}

bool IniSectionExists(const std::string& path, std::string_view section) {
    std::lock_guard guard(IniLock());
    auto text = ReadAll(path);
    if (!text) {
        return false;
    }
    // The byte-order mark is skipped but GBK text is not decoded, so a non-ASCII section name
    // matches only in the file's own bytes.
    std::string_view body = SkipBom(*text);
    return Locate(body, SplitLines(body), section, {}).sectionFound;
}

bool IniEnsureSection(const std::string& path, std::string_view section) {
    std::lock_guard guard(IniLock());
    const auto existing = ReadForUpdate(path);
    if (!existing) {
        return false;
    }
    const std::string& text = *existing;
    if (Locate(text, SplitLines(text), section, {}).sectionFound) {
        return true;
    }
    return WriteAll(path, IniWriteInText(text, section, {}, {}));
}

}  // namespace orvex
