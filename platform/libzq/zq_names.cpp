// Short station names onto D-Bus names (the table is in zq_names.h).
#include "zq_names.h"

namespace zq {

namespace {

// One name element: letters, digits and '_', not starting with a digit, at most 200 characters
// (the whole bus name stays well below D-Bus's 255).
bool ValidElement(const std::string& s) {
    if (s.empty() || s.size() > 200) return false;
    if (s[0] >= '0' && s[0] <= '9') return false;
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string PrefixPath() {
    std::string path = "/";
    for (const char* p = kZqNamePrefix; *p != '\0'; ++p) path += (*p == '.') ? '/' : *p;
    return path;
}

}  // namespace

bool MapServiceName(const std::string& service, ServiceName* out) {
    if (out == nullptr || !ValidElement(service)) return false;
    out->busName = std::string(kZqNamePrefix) + "." + service;
    out->path = PrefixPath() + "/" + service;
    return true;
}

bool MapMemberName(const std::string& dotted, MemberName* out) {
    if (out == nullptr) return false;
    const size_t dot = dotted.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string service = dotted.substr(0, dot);
    const std::string member = dotted.substr(dot + 1);
    ServiceName svc;
    if (!MapServiceName(service, &svc) || !ValidElement(member)) return false;
    out->busName = svc.busName;
    out->path = svc.path;
    out->interface = svc.busName;
    out->member = member;
    return true;
}

}  // namespace zq
