// Secrets kept out of the log: see SecretText.hpp.
#include "runtime/SecretText.hpp"

#include <cctype>

namespace {

// The member name in lower case with its quotes. NameAt folds each text character to lower case
// before comparing, so "PASSWORD" matches but a name without quotes does not.
constexpr std::string_view kSecretName = "\"password\"";
constexpr std::string_view kMask       = "******";

bool NameAt(std::string_view text, size_t at)
{
    // Checked first so that the loop never reads past the end. The caller keeps `at` below
    // text.size(), so the subtraction cannot wrap.
    if (text.size() - at < kSecretName.size())
        return false;
    for (size_t i = 0; i < kSecretName.size(); ++i)
    {
        // The cast keeps bytes above 0x7F from reaching tolower as negative values.
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != kSecretName[i])
            return false;
    }
    return true;
}

size_t SkipSpace(std::string_view text, size_t at)
{
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n'))
        ++at;
    return at;
}

} // namespace

// Copies the text one character at a time. At each quoted name it copies the name, the spacing and
// the colon, then writes the mask in place of the value. Example: {"Password": "abc"} becomes
// {"Password": "******"}.
std::string kUtilsMaskSecrets(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size())
    {
        if (!NameAt(text, at))
        {
            out += text[at++];
            continue;
        }
        out += text.substr(at, kSecretName.size());
        at = kSecretName.size() + at;
        size_t colon = SkipSpace(text, at);
        // Without a colon the name was a value or plain text, so scanning resumes right after it
        // and the rest is copied unchanged.
        if (colon >= text.size() || text[colon] != ':')
            continue; // a text that only says "password"
        size_t value = SkipSpace(text, colon + 1);
        out += text.substr(at, value - at);
        if (value >= text.size())
            return out;
        if (text[value] != '"')
        {
            // Not a string: its token is hidden as well, up to the next separator.
            size_t end = value;
            // Example: "password": 1234} becomes "password": ******}. The brace is kept because
            // the scan stops at it.
            while (end < text.size() && text[end] != ',' && text[end] != '}' && text[end] != ']')
                ++end;
            out += kMask;
            at = end;
            continue;
        }
        size_t end = value + 1;
        // A backslash skips the next character, so an escaped quote does not end the value. `end`
        // may step one past size(), which the >= check below still catches.
        while (end < text.size() && text[end] != '"')
            end += text[end] == '\\' ? 2 : 1;
        out += '"';
        out += kMask;
        // An unterminated value ends the output with the opening quote and the mask, with no
        // closing quote.
        if (end >= text.size())
            return out; // cut inside the value
        out += '"';
        at = end + 1;
    }
    return out;
}
