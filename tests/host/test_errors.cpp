/*
 * Checks the two-line error report, the call text followed by the code and system message, and the
 * flags that describe the running Windows version. The reports go to a temporary stream or to
 * captured standard streams, and are compared with the text that FormatMessageW gives on the same
 * machine, so the tests do not depend on the system's language. One case also compares the
 * separate writes, not just the joined text.
 */
#include "host/errors.h"
#include "host/version.h"
#include "support/capture.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// What print_error_to wrote for one report, read back as wide text.
std::wstring report(uint32_t code, const wchar_t *text, uint32_t *result = nullptr) {
    FILE *f = support::temp_stream();
    if (!f) {
        ADD_FAILURE() << "no temporary stream";
        return L"";
    }
    uint32_t rc = print_error_to(f, code, text);
    if (result) *result = rc;
    fflush(f);
    // A stream must be repositioned between writing and reading, and the text is read from its
    // start.
    rewind(f);
    std::wstring out;
    for (wint_t c; (c = fgetwc(f)) != WEOF;) out.push_back(static_cast<wchar_t>(c));
    fclose(f);
    return out;
}

// The flag for an allocated buffer makes the call store a pointer, hence the cast. An unknown code
// leaves the pointer null and gives "(null)", the text that the printers are expected to show.
std::wstring system_message(uint32_t code) {
    wchar_t *m = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
                   nullptr, code, 0, reinterpret_cast<wchar_t *>(&m), 0, nullptr);
    std::wstring s = m ? m : L"(null)";
    if (m) LocalFree(m);
    return s;
}

TEST(ErrorLine, CallTextThenCodeAndSystemMessage) {
    std::wstring out = report(ERROR_ACCESS_DENIED, L"bind(so, (sockaddr *) &addr_local, sizeof(addr_local))");
    EXPECT_EQ(out, L"bind(so, (sockaddr *) &addr_local, sizeof(addr_local))\n   ^ERROR: 5, " +
                       system_message(ERROR_ACCESS_DENIED));
    // The line end comes from the system message itself, which is why a code without a message
    // leaves the line open.
    EXPECT_EQ(out.substr(out.size() - 2), L"\r\n");
}

// Null leaves out the first line altogether, while an empty text still prints its line end.
TEST(ErrorLine, NullAndEmptyCallText) {
    EXPECT_EQ(report(2, nullptr), L"   ^ERROR: 2, " + system_message(2));
    EXPECT_EQ(report(2, L""), L"\n   ^ERROR: 2, " + system_message(2));
}

TEST(ErrorLine, CodeWithoutSystemTextIsUnsignedAndLeavesTheLineOpen) {
    // 0xC0000001 has its top bit set: printed as unsigned it is 3221225473, as signed it would be
    // negative.
    uint32_t rc = 0;
    EXPECT_EQ(report(0xC0000001u, L"BCryptOpenAlgorithmProvider", &rc),
              L"BCryptOpenAlgorithmProvider\n   ^ERROR: 3221225473, (null)");
    EXPECT_EQ(rc, 0xC0000001u);
}

using support::captured;

TEST(ErrorLine, StdoutAndStderrGetTheSameCharacters) {
    std::string out = captured(stdout, [] { print_error(ERROR_FILE_NOT_FOUND, L"CreateFileW(path)"); });
    std::string err = captured(stderr, [] { print_error_stderr(ERROR_FILE_NOT_FOUND, L"CreateFileW(path)"); });
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(out.rfind("CreateFileW(path)", 0), 0u) << out;
    EXPECT_NE(out.find("   ^ERROR: 2, "), std::string::npos) << out;
    EXPECT_EQ(out, err);
}

// Each of the two lines goes out in one write, so that another thread's
// output can come between the lines of a report but never into one.
TEST(ErrorLine, EachLineInOneWrite) {
    struct {
        const char *name;
        uint32_t code;
        const wchar_t *text;
    } cases[] = {
        {"a call text", ERROR_ACCESS_DENIED, L"bind(so, (sockaddr *) &addr_local, sizeof(addr_local))"},
        {"a call text that starts with a line end", 10048,
         L"\nbind(so, (sockaddr *) &addr_local, sizeof(addr_local))"},
        {"an empty call text", 10060, L""},
        {"no call text", 10061, nullptr},
        {"a code without a system message", 0xC0000001u, L"BCryptOpenAlgorithmProvider"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring message = system_message(c.code);
        for (FILE *stream : {stdout, stderr}) {
            SCOPED_TRACE(stream == stdout ? "standard output" : "standard error");
            std::vector<std::string> lines;
            // The expected bytes come from the plain runtime call on the same stream, so line ends
            // and code page conversion match. Each entry stands for one write: two with a call
            // text, one without.
            if (c.text) lines.push_back(captured(stream, [&] { fwprintf(stream, L"%ls\n", c.text); }));
            lines.push_back(
                captured(stream, [&] { fwprintf(stream, L"   ^ERROR: %u, %ls", c.code, message.c_str()); }));
            const auto report = [&] {
                if (stream == stdout)
                    (void) print_error(c.code, c.text);
                else
                    (void) print_error_stderr(c.code, c.text);
            };
            EXPECT_EQ(support::written(stream, report), lines);
        }
    }
}

TEST(ErrorLine, PrintersReturnTheCode) {
    EXPECT_EQ(print_error(10061, nullptr), 10061u);
    EXPECT_EQ(print_error_stderr(0xC0000001u, L"x"), 0xC0000001u);
}

TEST(VersionProbe, FlagsFollowTheRunningSystem) {
    // The program's start-up runs the probe before main; here the test does.
    probe_versions();
    EXPECT_EQ(is_vista_or_greater, version_at_least(6, 0) ? 1 : 0);
    EXPECT_EQ(is_win8_or_greater, version_at_least(6, 2) ? 1 : 0);
    // These two bounds show that version_at_least can answer both ways, so the comparisons above
    // are not met by a constant.
    EXPECT_TRUE(version_at_least(5, 1));
    EXPECT_FALSE(version_at_least(99, 0));
    if (is_win8_or_greater) {
        EXPECT_EQ(is_vista_or_greater, 1);
    }
}

}  // namespace
