/*
 * Sorts C strings into small integer kinds by length and leading characters, through one shared
 * prefix test over two constant tables.
 */
#include "util/classify.h"

#include <cstring>
#include <iterator>

namespace util {
namespace {

bool StartsWithAny(const char* text, const char* const* prefixes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (std::strncmp(text, prefixes[i], std::strlen(prefixes[i])) == 0) return true;
    }
    return false;
}

constexpr const char* kMobilePrefixes[] = {"13", "013", "15", "015", "18", "018"};
constexpr const char* kLocalPrefixes[] = {"192.", "172.", "10.", "127."};

}  // namespace

int PhoneKind(const char* text) {
    if (text == nullptr || text[0] == '\0') return kPhoneNone;
    // The length test comes first: "138" begins with "13" but has 3 characters, so it gives
    // kPhoneOther.
    if (std::strlen(text) >= 4 && StartsWithAny(text, kMobilePrefixes, std::size(kMobilePrefixes))) {
        return kPhoneMobile;
    }
    return kPhoneOther;
}

int AddressKind(const char* text) {
    // A text of exactly 6 characters, such as "10.1.1", stops here despite its local prefix.
    if (text == nullptr || std::strlen(text) <= 6) return kAddressNone;
    if (StartsWithAny(text, kLocalPrefixes, std::size(kLocalPrefixes))) return kAddressLocal;
    return kAddressPublic;
}

}  // namespace util
