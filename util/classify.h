// Rough classifiers of telephone numbers and network addresses, judged by
// their first characters only.
#ifndef VL_UTIL_CLASSIFY_H_
#define VL_UTIL_CLASSIFY_H_

namespace util {

inline constexpr int kPhoneNone = 0;
inline constexpr int kPhoneMobile = 1;
inline constexpr int kPhoneOther = 2;

// kPhoneMobile for a text of at least 4 characters that begins with a mobile
// prefix "13", "15" or "18", with or without the trunk prefix 0; kPhoneOther
// for any other non-empty text; kPhoneNone for null or "".
int PhoneKind(const char* text);

inline constexpr int kAddressNone = 0;
inline constexpr int kAddressLocal = 1;
inline constexpr int kAddressPublic = 2;

// kAddressNone for null or a text of 6 characters or fewer; kAddressLocal
// for a text that begins with "192.", "172.", "10." or "127." (judged by the
// first part alone: every 172.x and 192.x address counts as local);
// kAddressPublic for any other text. The text is not otherwise validated.
int AddressKind(const char* text);

}  // namespace util

#endif  // VL_UTIL_CLASSIFY_H_
