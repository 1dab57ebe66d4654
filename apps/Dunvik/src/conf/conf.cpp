#include "conf/conf.h"

#include <ini.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "station_path.h"
#include "utils/log.h"

APP_CONF_T appConf;

namespace {

struct TextKey {
    const char* section;
    const char* name;
    char* APP_CONF_T::*field;
};
struct IntKey {
    const char* section;
    const char* name;
    int APP_CONF_T::*field;
    int min;  // the values accepted
    int max;
};

const TextKey kTextKeys[] = {
    {"application", "version", &APP_CONF_T::version},
    {"connection", "url", &APP_CONF_T::url},
    {"connection", "path", &APP_CONF_T::path},
    {"connection", "pathsep", &APP_CONF_T::pathsep},
    {"connection", "cpid", &APP_CONF_T::cpid},
    {"connection", "password", &APP_CONF_T::password},
    {"connection", "external_ca_dir", &APP_CONF_T::external_ca_dir},
    {"connection", "cpservice", &APP_CONF_T::cpservice},
    {"connection", "protocol_name", &APP_CONF_T::protocol_name},
    {"connection", "test_injector_address", &APP_CONF_T::test_injector_address},
    {"chargestation", "model", &APP_CONF_T::model},
    {"chargestation", "vendor", &APP_CONF_T::vendor},
};
// Numbers are whole decimal numbers; anything else (also "80a") is refused at start, never read
// as far as it goes.
const IntKey kIntKeys[] = {
    {"connection", "port", &APP_CONF_T::port, 0, 65535},  // 0: no link (idle)
    {"connection", "ssl_on", &APP_CONF_T::ssl_on, INT_MIN, INT_MAX},
    {"connection", "accept_self_sign", &APP_CONF_T::accept_self_sign, INT_MIN, INT_MAX},
    // The library counts the ping interval and the hang-up after it in 16-bit seconds.
    {"connection", "ws_ping_pong_interval", &APP_CONF_T::ws_ping_pong_interval, 0, 3600},
    {"protocol", "StopTxByUnlock", &APP_CONF_T::StopTxByUnlock, INT_MIN, INT_MAX},
};

// The file being loaded and its refusals, for the error lines.
const char* g_path = "";
int g_refused = 0;

bool ParseInt(const char* text, int min, int max, int* out) {
    errno = 0;
    char* end = nullptr;
    const long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || v < min || v > max) return false;
    *out = static_cast<int>(v);
    return true;
}

// A line that opens a section header without closing it (inih would go on with the keys that
// follow under the section before it). Lines that start with a blank continue a value.
bool BrokenSectionHeader(const char* line) {
    if (line[0] != '[') return false;
    for (const char* p = line + 1; *p != '\0'; ++p) {
        if (*p == ']') return false;
        if (*p == ';' && (p[-1] == ' ' || p[-1] == '\t')) return true;  // an inline comment
    }
    return true;
}

const char* Text(const char* s) { return s != nullptr ? s : "(null)"; }

// Line reader for inih: a line longer than the parser's line buffer would be cut and its value
// used cut short; such a line is refused whole with an error line (its key stays absent). The
// limit counts the line end as the user's editor does: a line of `num` characters with its line
// end fits (inih needs neither the end nor room for it).
struct LineReader {
    FILE* file;
    int line;
    // The last line that holds text other than a comment or a section header, until inih has
    // handed it to the handler (as a key = value or a continued value): one that inih does not
    // hand on is no setting, and is warned about when the next line is read.
    int pendingLine;
};
LineReader* g_reader = nullptr;

// Reported once inih has passed over the pending line without a call of the handler. By its number
// only: the text may be a password that lost its key.
void WarnIfNotASetting(LineReader* r) {
    if (r->pendingLine == 0) return;
    LOG_WARN("%s: line %d is not key = value: ignored", g_path, r->pendingLine);
    r->pendingLine = 0;
}

// A line that inih reads as a setting or as no setting at all (neither a comment, an empty line
// nor a section header, which it takes without the handler).
void NoteContentLine(LineReader* r, const char* text) {
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    if (*p == '\0' || *p == ';' || *p == '#' || *p == '[') return;
    r->pendingLine = r->line;
}

// The key of a line as inih reads it (the text before "=" or ":", without blanks around it), or
// "" for a comment or a line without a key.
std::string KeyOf(const char* line) {
    while (*line == ' ' || *line == '\t') ++line;
    if (*line == ';' || *line == '#' || *line == '[') return "";
    const char* end = line + strcspn(line, "=:");
    if (*end == '\0') return "";
    while (end > line && (end[-1] == ' ' || end[-1] == '\t')) --end;
    return std::string(line, static_cast<size_t>(end - line));
}

char* ReadLine(char* str, int num, void* stream) {
    LineReader* r = static_cast<LineReader*>(stream);
    WarnIfNotASetting(r);
    if (fgets(str, num, r->file) == nullptr) return nullptr;
    ++r->line;
    const size_t len = strlen(str);
    if (len > 0 && str[len - 1] != '\n') {
        const int next = fgetc(r->file);
        if (next != EOF && next != '\n') {
            int c = next;
            while (c != EOF && c != '\n') c = fgetc(r->file);
            const std::string key = KeyOf(str);
            if (key.empty()) {
                LOG_ERR("%s: line %d is longer than %d characters with its line end: refused", g_path, r->line, num);
            } else {
                // A setting that is not what the file says: refused like a value that is none.
                LOG_ERR("%s: line %d (key \"%s\") is longer than %d characters with its line end: refused", g_path,
                        r->line, key.c_str(), num);
                ++g_refused;
            }
            snprintf(str, static_cast<size_t>(num), ";\n");
        }
    }
    const char* text = str;
    if (r->line == 1 && strncmp(text, "\xEF\xBB\xBF", 3) == 0) text += 3;  // byte-order mark
    if (BrokenSectionHeader(text)) {
        std::string shown(text);
        while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
        LOG_ERR("%s: line %d \"%s\" refused: a section header needs its closing ']'", g_path, r->line,
                shown.c_str());
        ++g_refused;
    }
    NoteContentLine(r, text);
    return str;
}

}  // namespace

int handler(void* user, const char* section, const char* name, const char* value) {
    APP_CONF_T* conf = static_cast<APP_CONF_T*>(user);
    if (g_reader != nullptr) g_reader->pendingLine = 0;  // inih took the line as a setting
    for (const TextKey& key : kTextKeys) {
        if (strcmp(section, key.section) == 0 && strcmp(name, key.name) == 0) {
            // Text fields live for the whole process; a repeated key replaces the earlier value.
            free(conf->*key.field);
            conf->*key.field = strdup(value);
            return 1;
        }
    }
    for (const IntKey& key : kIntKeys) {
        if (strcmp(section, key.section) == 0 && strcmp(name, key.name) == 0) {
            if (!ParseInt(value, key.min, key.max, &(conf->*key.field))) {
                LOG_ERR("%s: [%s] %s = %s refused: a whole number from %d to %d is expected", g_path, section, name,
                        value, key.min, key.max);
                ++g_refused;
            }
            return 1;
        }
    }
    LOG_WARN("unknown section:%s / name :%s", section, name);
    return 0;
}

int LoadAppConf(const char* path) {
    for (const TextKey& key : kTextKeys) free(appConf.*key.field);  // a reload replaces every value
    memset(&appConf, 0, sizeof(appConf));
    appConf.protocol_name = strdup("ocpp1.6");
    appConf.test_injector_address = strdup("127.0.0.1");
    appConf.accept_self_sign = 0;
    appConf.ws_ping_pong_interval = 20;

    // inih as Debian builds it: ";" and "#" comment lines, ";" inline comments, multi-line values,
    // a UTF-8 byte-order mark, 200-character lines on the stack, parsing goes on after a bad line.
    g_path = path;
    g_refused = 0;
    FILE* file = fopen(path, "r");
    int result = -1;
    if (file != nullptr) {
        LineReader reader{file, 0, 0};
        g_reader = &reader;
        result = ini_parse_stream(ReadLine, &reader, handler, &appConf);
        WarnIfNotASetting(&reader);
        g_reader = nullptr;
        fclose(file);
    } else {
        LOG_ERR("%s: cannot be read: %s", path, strerror(errno));
    }
    if (result < 0) {
        LOG_ERR("Can't load 'config.ini', please check the synax.");
        return -1;
    }
    if (g_refused > 0) {
        LOG_ERR("%s: %d setting(s) refused, not started", path, g_refused);
        return -1;
    }
    LOG_DBG("Config loaded : version=%s, url=%s, port=%d, path:%s, ssl_on:%d, protocol_name:%s, model:%s, "
            "vendor:%s ,ws_ping_pong_interval:%d",
            Text(appConf.version), Text(appConf.url), appConf.port, Text(appConf.path), appConf.ssl_on,
            Text(appConf.protocol_name), Text(appConf.model), Text(appConf.vendor),
            appConf.ws_ping_pong_interval);
    return 0;
}

int InitAppConf() { return LoadAppConf(StationPath(INT_CONFIG).c_str()); }
