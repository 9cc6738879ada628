#pragma once
// The one rule for new passphrases: applied when a vault is created, when
// staff are added and when a member changes their passphrase.

#include <hv/domain/error.hpp>

#include <array>
#include <string_view>

namespace hv::app {

// Passphrases refused as too common, compared after NFKC normalisation and
// lower-casing. The demo accounts' passphrases are among them.
inline constexpr std::array<std::string_view, 20> kPassphraseDenyList = {
    "password1234",  "passw0rd1234", "qwertyuiop12", "qwerty123456",  "123456789012",
    "1234567890ab",  "abcdefghijkl", "iloveyou1234", "letmein12345",  "welcome12345",
    "halvorium123",  "trial-medic1", "trial-medic2", "password12345", "administrator",
    "halvorium2026", "trial-boss",   "trial-nurse",  "пароль123456",  "йцукенгшщз12",
};

inline constexpr std::size_t kPassphraseMinChars = 12;
inline constexpr std::size_t kPassphraseMaxChars = 256;

// Nothing, or a ValidationError with field "passphrase", the first failing
// rule winning: counted in code points after NFKC, fewer than 12 "fewer
// than 12 characters", more than 256 "too long"; then, both lower-cased,
// the user name inside it "contains the username"; a deny-list entry "too
// common"; one character throughout "one character repeated".
domain::Result<void> check_passphrase_policy(std::string_view passphrase,
                                             std::string_view username);

}  // namespace hv::app
