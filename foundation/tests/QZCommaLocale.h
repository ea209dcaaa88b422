// Test helper: switches the numeric locale of the process to one whose
// decimal separator is a comma for the life of the object, and back.
#pragma once

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

namespace QZ::testing {

class CommaLocale {
public:
    CommaLocale() {
        const char* old = std::setlocale(LC_NUMERIC, nullptr);
        saved_ = old ? old : "C";
        active_ = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
    }
    ~CommaLocale() { std::setlocale(LC_NUMERIC, saved_.c_str()); }
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    bool Active() const { return active_; }
    // CI sets QZ_REQUIRE_COMMA_LOCALE (scripts/setup.sh installs de_DE.UTF-8):
    // there a missing locale fails the test instead of skipping it.
    static bool Required() {
        const char* v = std::getenv("QZ_REQUIRE_COMMA_LOCALE");
        return v && *v && std::strcmp(v, "0") != 0;
    }

private:
    std::string saved_;
    bool active_ = false;
};

}  // namespace QZ::testing

// Ends the test at once when `locale` could not be set: a skip, or a failure
// where the locale is required.
#define QZ_NEED_COMMA_LOCALE(locale)                                                              \
    do {                                                                                          \
        if (!(locale).Active()) {                                                                 \
            if (QZ::testing::CommaLocale::Required())                                             \
                FAIL() << "no locale with a decimal comma (scripts/setup.sh installs de_DE.UTF-8)"; \
            GTEST_SKIP() << "no locale with a decimal comma installed";                           \
        }                                                                                         \
    } while (0)
