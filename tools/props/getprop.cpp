// getprop: prints one property ("getprop NAME [DEFAULT]") or every property as
// "[name]: [value]" lines in name order ("getprop").
#include <sys/system_properties.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

using PropertyMap = std::map<std::string, std::string>;

// The cookie is the map that list_all owns; the map's key order gives the sorted listing.
void add_property(void* cookie, const char* name, const char* value, uint32_t) {
    (*static_cast<PropertyMap*>(cookie))[name] = value;
}

// Runs once for each property the store walks over, and passes the same cookie on to add_property.
void read_property(const prop_info* pi, void* cookie) {
    __system_property_read_callback(pi, add_property, cookie);
}

int list_all() {
    PropertyMap all;
    if (__system_property_foreach(read_property, &all) != 0) {
        fprintf(stderr, "getprop: cannot read the property store\n");
        return 1;
    }
    for (const auto& [name, value] : all) printf("[%s]: [%s]\n", name.c_str(), value.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 3) {
        fprintf(stderr, "usage: getprop [NAME [DEFAULT]]\n");
        return 1;
    }
    if (argc == 1) return list_all();
    char value[PROP_VALUE_MAX];
    int length = __system_property_get(argv[1], value);
    // A property that is unset and one that is empty both have length 0, so both print the
    // default: "getprop a b" prints "b". Without a default an empty line is printed, still with
    // status 0.
    printf("%s\n", length > 0 ? value : (argc == 3 ? argv[2] : ""));
    return 0;
}
