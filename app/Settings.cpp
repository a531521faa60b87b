/*
 * Reads the settings file and derives the connection data and the code page for dBase files from
 * it. Read checks and loads the file, Parse turns its text into a map, and Value looks entries up.
 * Both callers at the end read the file afresh on each call, so an edit takes effect at the next
 * one. Problems are thrown as std::runtime_error through Fail, which puts the path into the
 * message.
 */
#include "Settings.h"

#include "db/dbf/CodePage.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kelvo::app {

namespace {

// Sections whose every line must be a setting: a line there without '=' is a mistake, not a comment.
constexpr std::array<std::string_view, 2> kKnownSections = {"Connection", "Dbf"};

// Returns a view into the caller's text, so the result must not outlive it; a string of blanks
// gives an empty view.
std::string_view TrimBlanks(std::string_view s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

[[noreturn]] void Fail(const std::string& path, const std::string& what) {
    throw std::runtime_error("The settings file " + path + " " + what);
}

// Closes the descriptor however the read ends.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

SettingsFile SettingsFile::Parse(std::string_view text, const std::string& path) {
    SettingsFile f;
    // Checked before any line is split, so UTF-16 text with ASCII letters in it is refused here
    // instead of giving odd keys.
    if (text.find('\0') != std::string_view::npos) Fail(path, "is not a text file (it holds NUL bytes)");
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // byte order mark of some editors

    std::string section;
    bool known = false;
    // Counts blank and comment lines too, so the number in an error matches an editor's.
    int number = 0;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // The last line may lack a line feed; then everything left is consumed and the loop ends.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        ++number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        const std::string_view bare = TrimBlanks(line);
        if (bare.empty() || bare.front() == ';' || bare.front() == '#') continue;
        if (bare.front() == '[' && bare.back() == ']') {
            section = std::string(TrimBlanks(bare.substr(1, bare.size() - 2)));
            // Names must match exactly: under "[connection]" a line without '=' is skipped, under
            // "[Connection]" it is an error.
            known = std::find(kKnownSections.begin(), kKnownSections.end(), section) != kKnownSections.end();
            continue;
        }
        // Searches line, not bare, because blanks at the end belong to the value.
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) {
            if (known)
                Fail(path, "cannot be read: line " + std::to_string(number) + " in section [" + section +
                               "] has no '=' (a setting is written Name=value)");
            continue;
        }
        // Under [Connection], " HostName = db " is stored as "Connection\nHostName" with the value
        // " db "; only the key is trimmed. A repeated key overwrites the earlier value.
        f.values_[section + '\n' + std::string(TrimBlanks(line.substr(0, eq)))] = std::string(line.substr(eq + 1));
    }
    return f;
}

SettingsFile SettingsFile::Read(const std::string& path) {
    // Non-blocking, so that a pipe in the file's place cannot hang the window.
    Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (in.fd < 0) {
        // Only a missing file or folder counts as empty settings; a file that denies access is an
        // error.
        if (errno == ENOENT) return {};
        Fail(path, std::string("cannot be read: ") + std::strerror(errno));
    }
    struct stat st {};
    // Queries the open descriptor, not the path, so type and mode belong to the very file that is
    // read below.
    if (::fstat(in.fd, &st) != 0) Fail(path, std::string("cannot be read: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) Fail(path, "is not a text file (not a regular file)");

    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(in.fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the call before any data came, so it is simply repeated.
            if (errno == EINTR) continue;
            Fail(path, std::string("cannot be read: ") + std::strerror(errno));
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    SettingsFile f = Parse(text, path);
    // Any group or other bit counts, even execute: mode 0640 sets the flag, 0600 does not. Parse
    // alone leaves it false.
    f.othersHaveAccess_ = (st.st_mode & (S_IRWXG | S_IRWXO)) != 0;
    return f;
}

std::optional<std::string> SettingsFile::Value(std::string_view section, std::string_view key) const {
    const auto it = values_.find(std::string(section) + '\n' + std::string(key));
    // Keeps a missing key apart from one written with nothing after '='.
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

QString ConfigFilePath() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("ImportKelvo/ImportKelvo.ini"));
}

namespace {
// open() takes bytes, so the path is converted to the encoding Qt uses for file names.
std::string ConfigFile() { return QFile::encodeName(ConfigFilePath()).toStdString(); }
}  // namespace

ConnectionSettings ReadConnectionSettings() {
    const std::string path = ConfigFile();
    const SettingsFile file = SettingsFile::Read(path);
    ConnectionSettings s;
    s.hostName = file.Value("Connection", "HostName").value_or("");
    s.password = file.Value("Connection", "Password").value_or("");
    // Without a password the file's mode does not matter, so a file holding only HostName may stay
    // readable to others.
    if (!s.password.empty() && file.OthersHaveAccess())
        Fail(path,
             "holds the database password but others than its owner may read it; allow only its owner to read it "
             "(chmod 600)");
    return s;
}

std::string DbfFallbackCodePage(const QLocale& locale) {
    const std::string path = ConfigFile();
    const std::optional<std::string> set = SettingsFile::Read(path).Value("Dbf", "CodePage");
    // "CodePage=" with nothing after it counts as not set.
    if (!set || set->empty()) return db::dbf::AnsiCodePageOfLocale(locale.name().toStdString());
    if (!db::dbf::IsKnownCodePage(*set))
        Fail(path, "sets [Dbf] CodePage=" + *set + ", a code page that iconv does not know (iconv -l lists them)");
    return *set;
}

}  // namespace kelvo::app
