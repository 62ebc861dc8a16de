#include "services/VBase.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "platform/FaultInjection.h"
#include "services/TextCodec.h"

namespace {

// ---------------------------------------------------------------------------
// Messages

TEST(Message, FillsPlaceholdersInOrderAndLeavesUnknownOnes) {
    VBase::Message m(VBase::MESSAGE_DOMAIN_SERVER, 305419896, "Failed to read %1 bytes from file '%2' (%3%%1).");
    m << 42u << L"/tmp/x";
    EXPECT_EQ(m.GetDomain(), VBase::MESSAGE_DOMAIN_SERVER);
    EXPECT_EQ(m.GetID(), 305419896);
    // %3 has no argument and stays as it is; %1 after a percent sign is filled.
    EXPECT_EQ(m.GetText(), L"Failed to read 42 bytes from file '/tmp/x' (%3%42).");

    VBase::Message many(VBase::MESSAGE_DOMAIN_SERVER, 1, "%10-%1-%2");
    for (std::uint32_t i = 1; i <= 10; ++i) many << i;
    EXPECT_EQ(many.GetText(), L"10-1-2");
}

TEST(Message, DefaultBuiltWithSetters) {
    VBase::Message m;
    m.SetDomainAndID(VBase::MESSAGE_DOMAIN_UNKNOWN, -1);
    m.SetMessage(L"Unable to decrypt data");
    EXPECT_EQ(m.GetID(), -1);
    EXPECT_EQ(m.GetText(), L"Unable to decrypt data");
    EXPECT_EQ(m.ToString(), L"Unable to decrypt data");
}

TEST(Message, WrapByMakesTheMessageSoFarTheInnerCause) {
    VBase::Message m(VBase::MESSAGE_DOMAIN_WIN32_API, 2, nullptr);
    VBase::Message& outer = m.WrapBy(VBase::MESSAGE_DOMAIN_SERVER, 305419896, "Failed to open file '%1'.");
    outer << L"/data/a";
    EXPECT_EQ(&outer, &m);
    EXPECT_EQ(m.GetDomain(), VBase::MESSAGE_DOMAIN_SERVER);
    EXPECT_EQ(m.GetText(), L"Failed to open file '/data/a'.");
    ASSERT_NE(m.GetInner(), nullptr);
    EXPECT_EQ(m.GetInner()->GetDomain(), VBase::MESSAGE_DOMAIN_WIN32_API);
    EXPECT_EQ(m.GetInner()->GetID(), 2);
    // A Windows error without text renders as the system's description.
    const std::wstring description = VBase::GetSystemErrorDescription(2).str();
    EXPECT_FALSE(description.empty());
    EXPECT_EQ(m.ToString(), L"Failed to open file '/data/a'.\n" + description);

    m.WrapBy(VBase::MESSAGE_DOMAIN_SERVER, 7, "Outer %1") << 7u;
    EXPECT_EQ(m.ToString(), L"Outer 7\nFailed to open file '/data/a'.\n" + description);
}

TEST(Message, PrependByPutsTheLatestMessageFirstAndCopiesChains) {
    VBase::Message sink;
    VBase::Message first(VBase::MESSAGE_DOMAIN_SERVER, 1, "first");
    first.WrapBy(VBase::MESSAGE_DOMAIN_SERVER, 2, "first outer");
    sink.PrependBy(first);
    sink.PrependBy(VBase::Message(VBase::MESSAGE_DOMAIN_SERVER, 3, "second"));
    EXPECT_EQ(sink.ToString(), L"second\nfirst outer\nfirst");
    // The sink holds copies: changing the original does not reach it.
    first.SetMessage(L"changed");
    EXPECT_EQ(sink.GetPrepended(1).GetText(), L"first outer");

    // Copies are deep, thrown copies carry the whole chain.
    try {
        throw VBase::ExceptionImpl<VBase::Message>(sink);
    } catch (const VBase::Message& caught) {
        EXPECT_EQ(caught.ToString(), L"second\nfirst outer\nfirst");
    }
}

// ---------------------------------------------------------------------------
// GUIDs

TEST(Guid, TextFormRoundTripsAndIsUpperCase) {
    const GUID g{0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    EXPECT_EQ(VBase::Guid2String(g).str(), L"{01234567-89AB-CDEF-0123-456789ABCDEF}");
    EXPECT_EQ(VBase::GUID(g).ToWString().str(), L"{01234567-89AB-CDEF-0123-456789ABCDEF}");

    for (int i = 0; i < 100; ++i) {
        GUID fresh;
        VBase::CreateGUID(fresh);
        GUID parsed{};
        ASSERT_TRUE(VBase::String2Guid(parsed, VBase::Guid2String(fresh).c_str()));
        EXPECT_EQ(parsed, fresh);
    }
}

TEST(Guid, AcceptsBracesOptionalAndEitherCase) {
    const GUID expected{0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    for (const wchar_t* text : {L"{01234567-89AB-CDEF-0123-456789ABCDEF}", L"01234567-89ab-cdef-0123-456789abcdef",
                                L"{01234567-89aB-CdEf-0123-456789AbCdEf}"}) {
        GUID g{};
        EXPECT_TRUE(VBase::String2Guid(g, text)) << text;
        EXPECT_EQ(g, expected) << text;
    }
}

TEST(Guid, RejectsMalformedTextsAndLeavesTheGuidAlone) {
    const wchar_t* bad[] = {
        L"",
        L"{}",
        L"{01234567-89AB-CDEF-0123-456789ABCDE}",     // one digit short
        L"{01234567-89AB-CDEF-0123-456789ABCDEF0}",   // one digit long
        L"{01234567-89AB-CDEF-0123-456789ABCDEG}",    // not a hex digit
        L"{01234567-89AB-CDEF-0123+456789ABCDEF}",    // wrong separator
        L"{0123456789AB-CDEF-0123-456789ABCDEF0}",    // dash missing, length kept
        L"{01234567-89AB-CDEF-0123-456789ABCDEF} ",   // trailing text
        L" {01234567-89AB-CDEF-0123-456789ABCDEF}",   // leading space
        L"{01234567-89AB-CDEF-0123-456789ABCDEF",     // closing brace missing
        L"01234567-89AB-CDEF-0123-456789ABCDEF}",     // opening brace missing
        L"(01234567-89AB-CDEF-0123-456789ABCDEF)",    // other brackets
        L"0123456789ABCDEF0123456789ABCDEF",          // no dashes
        L"{0x1234567-89AB-CDEF-0123-456789ABCDEF}",   // prefix inside a group
        L"{01234567-89AB-CDEF-0123-456789ABCDEF}\n",  // line feed
        // Characters beyond ASCII whose low seven bits are a hex digit, in a
        // high and in a low digit position.
        L"{\u00B01234567-89AB-CDEF-0123-456789ABCDEF}",
        L"{01234567-89AB-CDEF-0123-456789ABCDE\u0146}",
        L"{01234567-89AB-CDEF-0123-456789ABCDE\uFF26}",  // full-width F
    };
    for (const wchar_t* text : bad) {
        GUID g{0xAAAAAAAA, 0xBBBB, 0xCCCC, {1, 2, 3, 4, 5, 6, 7, 8}};
        const GUID before = g;
        EXPECT_FALSE(VBase::String2Guid(g, text)) << '"' << VBase::WideCharToUTF8(text).str() << '"';
        EXPECT_EQ(g, before);
    }
    GUID g{};
    EXPECT_FALSE(VBase::String2Guid(g, nullptr));
}

TEST(Guid, CreateGuidIsVersion4AndUnique) {
    std::set<std::wstring> seen;
    for (int i = 0; i < 1000; ++i) {
        GUID g;
        VBase::CreateGUID(g);
        EXPECT_EQ(g.Data3 >> 12, 4);
        EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
        seen.insert(VBase::Guid2String(g).str());
    }
    EXPECT_EQ(seen.size(), 1000u);
}

// A system that gives no random bytes gets no GUID: an exception, and the
// GUID passed in is left as it was.
TEST(Guid, CreateGuidThrowsWhenTheSystemGivesNoRandomBytes) {
    platform::fault::ScopedDisarm disarm;
    platform::fault::Arm(platform::FaultKind::Random, 1, EIO);
    GUID g{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    const GUID before = g;
    EXPECT_THROW(VBase::CreateGUID(g), VBase::Message);
    EXPECT_EQ(g, before);
}

// ---------------------------------------------------------------------------
// Text conversions

TEST(TextCodec, Utf16LeRoundTripsAndEncodesSurrogatePairs) {
    const std::wstring text = L"A\u00e9\u20ac\U0001F600";
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(VText::WideToUtf16Le(text, bytes));
    const std::vector<unsigned char> expected = {0x41, 0x00, 0xE9, 0x00, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE};
    EXPECT_EQ(bytes, expected);
    std::wstring back;
    ASSERT_TRUE(VText::Utf16LeToWide(bytes.data(), bytes.size(), back));
    EXPECT_EQ(back, text);
}

TEST(TextCodec, LoneSurrogatesSurviveAndOutOfRangeIsRefused) {
    // A lone high surrogate, then a lone low one.
    const unsigned char lone[] = {0x00, 0xD8, 0x41, 0x00, 0x00, 0xDC};
    std::wstring out;
    ASSERT_TRUE(VText::Utf16LeToWide(lone, sizeof lone, out));
    EXPECT_EQ(out, (std::wstring{static_cast<wchar_t>(0xD800), L'A', static_cast<wchar_t>(0xDC00)}));
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(VText::WideToUtf16Le(out, bytes));
    EXPECT_EQ(bytes, std::vector<unsigned char>(lone, lone + sizeof lone));

    EXPECT_FALSE(VText::Utf16LeToWide(lone, 3, out));  // odd byte count
    if constexpr (sizeof(wchar_t) > 2) {  // a 16-bit wchar_t cannot hold such a value
        EXPECT_FALSE(VText::WideToUtf16Le(std::wstring(1, static_cast<wchar_t>(0x110000)), bytes));
    }
}

TEST(TextCodec, Utf8ConversionsReplaceInvalidSequences) {
    EXPECT_EQ(VBase::UTF8ToWideChar("caf\xC3\xA9 \xF0\x9F\x98\x80").str(), L"caf\u00e9 \U0001F600");
    EXPECT_EQ(VText::Utf8ToWide("a\xFF" "b"), L"a\uFFFDb");
    EXPECT_EQ(VText::Utf8ToWide("\xC0\x80"), L"\uFFFD");      // overlong
    EXPECT_EQ(VText::Utf8ToWide("\xED\xA0\x80"), L"\uFFFD");  // encoded surrogate
    EXPECT_EQ(VText::Utf8ToWide("\xE2\x82"), L"\uFFFD");      // cut short
    EXPECT_EQ(VBase::WideCharToUTF8(L"caf\u00e9").str(), "caf\xC3\xA9");
    EXPECT_EQ(VText::WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
}

TEST(TextCodec, CharactersAboveTheBasicPlaneAreOneCharacterWhateverTheWidthOfWchar) {
    // Two wchar_t (a surrogate pair) where wchar_t is 16 bits, one otherwise.
    const std::wstring wide = L"a\U0001F511b";
    EXPECT_EQ(wide.size(), sizeof(wchar_t) == 2 ? 4u : 3u);
    EXPECT_EQ(VText::WideToUtf8(wide), "a\xF0\x9F\x94\x91" "b");
    EXPECT_EQ(VText::Utf8ToWide("a\xF0\x9F\x94\x91" "b"), wide);
    std::size_t units = 0;
    EXPECT_EQ(VText::CodePointAt(wide, 1, &units), U'\U0001F511');
    EXPECT_EQ(units, wide.size() - 2);
    std::wstring appended;
    VText::AppendWide(appended, U'\U0001F511');
    EXPECT_EQ(appended, L"\U0001F511");
    // The halves of a pair apart from each other are lone surrogates.
    const std::wstring apart{static_cast<wchar_t>(0xD83D), L'x', static_cast<wchar_t>(0xDD11)};
    EXPECT_EQ(VText::WideToUtf8(apart), "\xEF\xBF\xBDx\xEF\xBF\xBD");
    EXPECT_EQ(VText::CodePointAt(apart, 0, &units), 0xD83Du);
    EXPECT_EQ(units, 1u);
}

TEST(TextCodec, InvalidUtf8IsReplacedOrEscapedAsAsked) {
    // Replacing gives one U+FFFD per ill-formed sequence; escaping gives one
    // U+DCxx per byte that starts no well-formed sequence, so that a path's
    // bytes can be restored.
    struct Case {
        std::string bytes;
        std::wstring replaced;
        std::wstring escaped;
    };
    const Case cases[] = {
        {"caf\xC3\xA9", L"caf\u00e9", L"caf\u00e9"},
        {"a\xFF" "b", L"a\uFFFDb", L"a\xDCFF" L"b"},
        {"\xC0\x80", L"\uFFFD", L"\xDCC0\xDC80"},              // overlong
        {"\xED\xA0\x80", L"\uFFFD", L"\xDCED\xDCA0\xDC80"},  // encoded surrogate
        {"\xE2\x82" "z", L"\uFFFDz", L"\xDCE2\xDC82z"},        // cut short
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(VText::Utf8ToWide(c.bytes), c.replaced);
        EXPECT_EQ(VText::Utf8ToWide(c.bytes, VText::InvalidUtf8::kEscapeBytes), c.escaped);
        EXPECT_EQ(VBase::IsValidUTF8(c.bytes.data(), c.bytes.size()), c.replaced == c.escaped);
    }
}

TEST(TextCodec, IsValidUtf8ReadsExactlyTheLengthGiven) {
    EXPECT_TRUE(VBase::IsValidUTF8(nullptr, 0));
    EXPECT_TRUE(VBase::IsValidUTF8("a\0b", 3));           // a NUL byte is UTF-8
    EXPECT_FALSE(VBase::IsValidUTF8("\xC3\xA9", 1));      // cut by the length
    EXPECT_TRUE(VBase::IsValidUTF8("\xC3\xA9\xFF", 2));  // what follows is not read
    EXPECT_FALSE(VBase::IsValidUTF8("\xF4\x90\x80\x80", 4));  // above U+10FFFF
}

// ---------------------------------------------------------------------------
// Ownership and timers

struct Counted {
    explicit Counted(int* deaths) : deaths(deaths) {}
    ~Counted() { ++*deaths; }
    int* deaths;
};

TEST(StrongPtr, DeletesExactlyOnceOnResetDestructionAndNotAfterRelease) {
    int deaths = 0;
    {
        VBase::StrongPtr<Counted> p(new Counted(&deaths));
        p.reset(new Counted(&deaths));
        EXPECT_EQ(deaths, 1);
        VBase::StrongPtr<Counted> q(std::move(p));
        EXPECT_EQ(p.get(), nullptr);
        EXPECT_EQ(deaths, 1);
    }
    EXPECT_EQ(deaths, 2);
    VBase::StrongPtr<Counted> r(new Counted(&deaths));
    std::unique_ptr<Counted> owner(r.release());
    EXPECT_EQ(r.get(), nullptr);
    owner.reset();
    EXPECT_EQ(deaths, 3);
}

TEST(TotalTimer, CountsOnlyStoppedMeasurements) {
    VBase::TotalTimer total;
    {
        VBase::TotalTimer::Timer failed(total);
    }
    EXPECT_EQ(total.GetCount(), 0u);
    {
        VBase::TotalTimer::Timer ok(total);
        ok.Stop();
        ok.Stop();
    }
    EXPECT_EQ(total.GetCount(), 1u);
}

TEST(LastError, IsPerThreadAndDescribed) {
    VBase::SetLastError(5);
    EXPECT_EQ(VBase::GetLastError(), 5u);
    std::uint32_t seenByOther = 99;
    std::thread other([&] { seenByOther = VBase::GetLastError(); });
    other.join();
    EXPECT_EQ(seenByOther, 0u);
    EXPECT_FALSE(VBase::GetSystemErrorDescription(5).empty());
    EXPECT_NE(VBase::GetSystemErrorDescription(2).str(), VBase::GetSystemErrorDescription(5).str());
}

}  // namespace
