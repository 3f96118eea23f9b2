// Secrets kept out of the log: every "password" value masked, whatever its spacing,
// letter case, escapes or kind; the rest of the text as it was; a text cut anywhere
// never shows a character of the value.
#include <gtest/gtest.h>

#include <string>

#include "runtime/SecretText.hpp"

namespace {

TEST(SecretText, PasswordValuesAreMasked)
{
    struct Case
    {
        const char *text;
        const char *logged;
    };
    const Case cases[] = {
        {R"({"password":"246813"})", R"({"password":"******"})"},
        {"{\n\t\"password\":\t\"246813\"\n}", "{\n\t\"password\":\t\"******\"\n}"},
        {R"({"PassWord" : "a\"b\\c","x":1})", R"({"PassWord" : "******","x":1})"},
        {R"({"password":246813,"y":"z"})", R"({"password":******,"y":"z"})"},
        {R"([{"password":"1"},{"password":"22"}])", R"([{"password":"******"},{"password":"******"}])"},
        {R"({"method":"thing.service.openLock","params":{}})", R"({"method":"thing.service.openLock","params":{}})"},
        {R"("password" is a word)", R"("password" is a word)"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kUtilsMaskSecrets(c.text), c.logged) << c.text;
}

TEST(SecretText, CutTextShowsNoSecretCharacter)
{
    const std::string text = R"({"params":{"password":"9876543210"},"n":"x"})";
    for (size_t cut = 0; cut <= text.size(); ++cut)
    {
        const std::string logged = kUtilsMaskSecrets(std::string_view(text).substr(0, cut));
        EXPECT_EQ(logged.find_first_of("0123456789"), std::string::npos) << logged;
    }
}

} // namespace
