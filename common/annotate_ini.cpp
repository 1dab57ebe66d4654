// annotate_ini: KEY=VALUE files with annotation lines kept in place.
#include "annotate_ini.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr size_t kLineSize = 1024;   // lines are read up to 1023 characters
constexpr size_t kFieldSize = 256;   // key and value fields, NUL included

bool IsEntryLine(const char* line) {
    return line[0] >= 'A' && line[0] <= 'Z' && std::strchr(line, '=') != nullptr;
}

bool IsTrimmed(unsigned char c) { return std::isspace(c) != 0 || (c >= 9 && c <= 13); }

// Splits an entry line in place. Returns false for a line whose value is missing altogether.
// *key and *value point into `line`, not yet trimmed.
bool SplitEntry(char* line, char** key, char** value) {
    char* eq = std::strchr(line, '=');
    *eq = '\0';
    *key = line;
    char* v = eq + 1;
    while (*v == '=') ++v;  // several '=' right after the key count as one
    if (*v == '\0') return false;
    char* next = std::strchr(v, '=');  // the value ends at the next '='
    if (next != nullptr) *next = '\0';
    *value = v;
    return true;
}

CfgItem* NewItem(const char* key, const char* value) {
    CfgItem* item = new (std::nothrow) CfgItem;
    if (item == nullptr) return nullptr;
    std::snprintf(item->key, sizeof(item->key), "%s", key);
    std::snprintf(item->value, sizeof(item->value), "%s", value);
    item->next = nullptr;
    return item;
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Builds the new file content from the current file and the list; the list is not changed.
// Returns false on a key line that is too long.
bool MergeFile(FILE* in, const CfgItem* list, std::string* out) {
    std::vector<const CfgItem*> pending;
    for (const CfgItem* item = list; item != nullptr; item = item->next) pending.push_back(item);

    char line[kLineSize];
    while (std::fgets(line, sizeof(line), in) != nullptr) {
        if (!IsEntryLine(line)) {
            out->append(line);
            continue;
        }
        char copy[kLineSize];
        std::memcpy(copy, line, sizeof(copy));
        *std::strchr(copy, '=') = '\0';
        if (std::strlen(copy) > kFieldSize) return false;
        const char* key = trim(copy);
        // The first entry not yet written whose key matches takes this line; a second line of the
        // same key then finds none and is dropped.
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (strcasecmp((*it)->key, key) == 0) {
                out->append(key).append("=").append((*it)->value).append("\n");
                pending.erase(it);
                break;
            }
        }
    }
    for (const CfgItem* item : pending) out->append(item->key).append("=").append(item->value).append("\n");
    return std::ferror(in) == 0;
}

bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

char* trim(char* text) {
    if (text == nullptr) return text;
    size_t len = std::strlen(text);
    while (len > 0 && IsTrimmed(static_cast<unsigned char>(text[len - 1]))) text[--len] = '\0';
    while (*text != '\0' && IsTrimmed(static_cast<unsigned char>(*text))) ++text;
    return text;
}

CfgItem* cfgInit(const char* path) {
    FILE* file = path != nullptr ? std::fopen(path, "r+") : nullptr;
    if (file == nullptr) {
        std::fprintf(stderr, "Open ini file %s error!\n", path != nullptr ? path : "(null)");
        return nullptr;
    }
    CfgItem* head = nullptr;
    CfgItem* tail = nullptr;
    bool failed = false;
    char line[kLineSize];
    while (!failed && std::fgets(line, sizeof(line), file) != nullptr) {
        if (!IsEntryLine(line)) continue;
        char* key = nullptr;
        char* value = nullptr;
        if (!SplitEntry(line, &key, &value)) continue;
        if (std::strlen(key) > kFieldSize || std::strlen(value) > kFieldSize) {
            failed = true;
            break;
        }
        key = trim(key);
        value = trim(value);
        if (std::strlen(key) >= kFieldSize || std::strlen(value) >= kFieldSize) {
            failed = true;
            break;
        }
        CfgItem* item = NewItem(key, value);
        if (item == nullptr) {
            failed = true;
            break;
        }
        if (tail == nullptr) {
            head = item;
        } else {
            tail->next = item;
        }
        tail = item;
    }
    std::fclose(file);
    if (failed) {
        std::fprintf(stderr, "init file error!\n");
        cfgClose(head);
        return nullptr;
    }
    return head;
}

const char* cfgGetValue(const CfgItem* list, const char* key) {
    if (key == nullptr) return nullptr;
    for (const CfgItem* item = list; item != nullptr; item = item->next) {
        if (strcasecmp(item->key, key) == 0) return item->value;
    }
    return nullptr;
}

const char* cfgSetValue(CfgItem** list, const char* key, const char* value) {
    if (list == nullptr || key == nullptr || value == nullptr) return nullptr;
    if (std::strlen(key) >= kFieldSize || std::strlen(value) >= kFieldSize) return nullptr;
    CfgItem* last = nullptr;
    for (CfgItem* item = *list; item != nullptr; item = item->next) {
        if (strcasecmp(item->key, key) == 0) {
            std::snprintf(item->value, sizeof(item->value), "%s", value);
            return item->value;
        }
        last = item;
    }
    char trimmedKey[kFieldSize];
    std::snprintf(trimmedKey, sizeof(trimmedKey), "%s", key);
    CfgItem* item = NewItem(trim(trimmedKey), value);
    if (item == nullptr) return nullptr;
    if (last == nullptr) {
        *list = item;
    } else {
        last->next = item;
    }
    return item->value;
}

CfgItem* cfgDelItem(CfgItem* list, const char* key) {
    if (key == nullptr) return list;
    CfgItem** link = &list;
    for (CfgItem* item = list; item != nullptr; link = &item->next, item = item->next) {
        if (strcasecmp(item->key, key) == 0) {
            *link = item->next;
            delete item;
            break;
        }
    }
    return list;
}

// The file is never rewritten in place: the merged content goes to a temporary file in the same
// directory (so the rename stays on one file system), is flushed to disk, and is renamed over the
// original; the directory is then synced so that the rename itself survives a power cut. A crash
// at any moment leaves the old or the new file, never an empty or half-written one.
int cfgWrite(CfgItem** list, const char* path) {
    if (list == nullptr || path == nullptr) return -1;
    FILE* in = std::fopen(path, "r+");
    if (in == nullptr) {
        std::fprintf(stderr, "Open file %s error!\n", path);
        return -1;
    }
    struct stat st{};
    const bool haveMode = fstat(fileno(in), &st) == 0;
    std::string content;
    const bool merged = MergeFile(in, *list, &content);
    std::fclose(in);
    if (!merged) {
        std::fprintf(stderr, "Key line too long in %s, file left unchanged\n", path);
        return -1;
    }

    std::string tmpPath = std::string(path) + ".XXXXXX";
    const int fd = mkstemp(&tmpPath[0]);
    if (fd < 0) {
        std::fprintf(stderr, "Create tmpfile error!\n");
        return -1;
    }
    bool ok = WriteAll(fd, content);
    if (ok && haveMode) {
        // The new file takes the place of the old one: same mode and, where allowed, same owner.
        ok = fchmod(fd, st.st_mode & 07777) == 0;
        if (fchown(fd, st.st_uid, st.st_gid) != 0) {
            // Only root may give a file away; a file of our own keeps its owner anyway.
        }
    }
    if (ok) ok = fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (ok) ok = std::rename(tmpPath.c_str(), path) == 0;
    if (!ok) {
        std::fprintf(stderr, "Write file %s error, file left unchanged!\n", path);
        unlink(tmpPath.c_str());
        return -1;
    }
    const int dirFd = open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    cfgClose(*list);
    *list = nullptr;
    return 0;
}

void cfgClose(CfgItem* list) {
    while (list != nullptr) {
        CfgItem* next = list->next;
        delete list;
        list = next;
    }
}
