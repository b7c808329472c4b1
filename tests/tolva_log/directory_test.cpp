/*
 * Checks how the two directory functions choose their answer: an environment variable if it has a
 * value, otherwise the folder of the library. Both functions run through the same cases by way of
 * a table, and Call supplies a buffer and checks that the answer is terminated. ScopedEnv changes
 * the process environment for one scope, so the cases do not affect one another.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "tolva/text.h"
#include "tolva/tolva_log.h"

namespace {

using tolva::ToUtf8;

using DirectoryFunction = void (*)(char16_t*, int32_t);

struct Lookup {
    const char* name;
    DirectoryFunction function;
    const char* variable;
    const char* other_variable;
};

// Each entry also names the other function's variable, which a test sets to a decoy path; a
// function reading the wrong variable would then answer /somewhere/else.
const Lookup kLookups[] = {
    {"GetConfigDirectory", GetConfigDirectory, "TOLVA_CONFIG_DIR", "TOLVA_PLUGIN_ROOT"},
    {"GetPluginRootDirectory", GetPluginRootDirectory, "TOLVA_PLUGIN_ROOT", "TOLVA_CONFIG_DIR"},
};

// Sets or unsets a variable for one scope and puts the old value back.
class ScopedEnv {
  public:
    // Keeps the name pointer without copying it, so the name must outlive the object.
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name)) {
            // Copied before the change below, because setenv or unsetenv may invalidate the
            // pointer getenv returned.
            m_old = old;
        }
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedEnv() { m_old ? setenv(m_name, m_old->c_str(), 1) : unsetenv(m_name); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* m_name;
    std::optional<std::string> m_old;
};

std::string Call(DirectoryFunction function, int32_t capacity = 4096) {
    // The '#' filling makes a missing terminator visible: a buffer that never received a zero has
    // none to find.
    std::u16string buffer(static_cast<std::size_t>(capacity), u'#');
    function(buffer.data(), capacity);
    const std::size_t end = buffer.find(u'\0');
    EXPECT_NE(end, std::u16string::npos) << "not terminated within the capacity";
    return ToUtf8(buffer.substr(0, end));
}

std::string LibraryDirectory() {
    char resolved[PATH_MAX];
    // realpath resolves symbolic links and relative parts, so the comparison expects the library
    // to answer with its canonical path.
    EXPECT_NE(realpath(TOLVA_LOG_LIBRARY_DIR, resolved), nullptr);
    return resolved;
}

// Trailing slashes are dropped, except that a lone "/" stays. An empty value counts as unset and
// falls back to the library folder.
TEST(TolvaLogDirectory, VariableWinsOverTheLibraryFolder) {
    const struct {
        const char* value;  // nullptr: unset
        std::string expected;
    } cases[] = {
        {"/opt/tolva/conf", "/opt/tolva/conf"},
        {"/opt/tolva/conf///", "/opt/tolva/conf"},
        {"relative/dir/", "relative/dir"},
        {"/", "/"},
        {"/srv/caf\xc3\xa9", "/srv/caf\xc3\xa9"},
        {"", LibraryDirectory()},
        {nullptr, LibraryDirectory()},
    };
    for (const Lookup& lookup : kLookups) {
        ScopedEnv other(lookup.other_variable, "/somewhere/else");
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(lookup.name) + " with " + (c.value ? c.value : "(unset)"));
            ScopedEnv env(lookup.variable, c.value);
            EXPECT_EQ(Call(lookup.function), c.expected);
        }
    }
}

TEST(TolvaLogDirectory, LibraryFolderHoldsTheLibrary) {
    ScopedEnv config(kLookups[0].variable, nullptr);
    const std::string directory = Call(GetConfigDirectory);
    ASSERT_FALSE(directory.empty());
    EXPECT_NE(directory.back(), '/');
    EXPECT_TRUE(std::filesystem::exists(directory + "/libTolva_Log.so")) << directory;
}

TEST(TolvaLogDirectory, APathLongerThanTheBufferIsRefusedWithOneLineNeverCut) {
    for (const Lookup& lookup : kLookups) {
        SCOPED_TRACE(lookup.name);
        ScopedEnv env(lookup.variable, "/opt/tolva");
        // "/opt/tolva" has 10 characters, so it needs 11 units with its terminator. Capacity 11
        // just fits, 10 leaves room for only 9, and 1 holds nothing but the terminator. A path
        // that does not fit must give an empty string and not a shortened path, which could name
        // another directory.
        const struct {
            int32_t capacity;
            std::string answer;
            std::string stderrLine;
        } cases[] = {
            {11, "/opt/tolva", ""},
            {10, "",
             std::string("libTolva_Log: ") + lookup.variable +
                 " is 10 characters long, more than the 9 its caller's buffer holds; "
                 "answering no directory\n"},
            {1, "",
             std::string("libTolva_Log: ") + lookup.variable +
                 " is 10 characters long, more than the 0 its caller's buffer holds; "
                 "answering no directory\n"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.capacity);
            testing::internal::CaptureStderr();
            EXPECT_EQ(Call(lookup.function, c.capacity), c.answer);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderrLine);
        }
        // No room at all: the buffer is not touched.
        char16_t untouched[4] = {u'x', u'y', u'z', 0};
        lookup.function(untouched, 0);
        lookup.function(untouched, -5);
        EXPECT_EQ(std::u16string(untouched), u"xyz");
        // Passes if the call returns at all; there is no buffer to inspect.
        lookup.function(nullptr, 100);
    }
}

}  // namespace
