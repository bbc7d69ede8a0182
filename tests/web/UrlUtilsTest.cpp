/*
 * Checks the address and header-text helpers against tables of expected results. Each address case
 * goes through urlHost with and without the port, then urlPort and urlPath. Each cookie case goes
 * through mergeCookies, which returns the merged jar and also rewrites both of its arguments in
 * place. The text cases pin down which bytes fold case and which blanks are trimmed.
 */
#include "web/UrlUtils.h"

#include "text/Codepage.h"
#include "text/Text.h"

#include <gtest/gtest.h>

namespace {

// One address and every value expected from it; port is what urlPort returns, which is 80 or 443
// when the address names no port.
struct AddressCase {
    const char* address;
    const char* host;
    const char* hostWithPort;
    int port;
    const char* path;
};

TEST(UrlUtils, TakesAddressesApart) {
    // Hosts come back lower-cased while paths keep their case. An empty port after the colon gives
    // 0 and leaves the colon in the host-with-port form.
    const AddressCase cases[] = {
        {"HTTP://HostA:8080/a", "hosta", "hosta:8080", 8080, "/a"},
        {"hosta", "hosta", "hosta", 80, "/"},
        {"https://HostA/", "hosta", "hosta", 443, "/"},
        {"http://Host:8080/A/b?x=1", "host", "host:8080", 8080, "/A/b?x=1"},
        {"http://host", "host", "host", 80, "/"},
        {"https://h:8443/", "h", "h:8443", 8443, "/"},
        {"HTTPS://h/", "h", "h", 443, "/"},
        {"h/x", "h", "h", 80, "/x"},
        // A host that is also part of the scheme's name: the path starts after the host,
        // not at the "//" of the scheme.
        {"http://h/x", "h", "h", 80, "/x"},
        {"https://t/p#frag", "t", "t", 443, "/p#frag"},
        {"http://host:/x", "host", "host:", 0, "/x"},
        {"ftp://x/y", "ftp", "ftp:", 0, "//x/y"},
        {"hosta?x=1", "hosta?x=1", "hosta?x=1", 80, "/"},
        {"host/?u=http://other/", "other", "other", 80, "/"},
        {"http://h:99999999999/x", "h", "h:99999999999", 65536, "/x"},
        {"", "", "", 80, "/"},
    };
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(urlHost(c.address), c.host);
        EXPECT_EQ(urlHost(c.address, true), c.hostWithPort);
        EXPECT_EQ(urlPort(c.address), c.port);
        EXPECT_EQ(urlPath(c.address), c.path);
    }
}

TEST(UrlUtils, PathKeepsTheCallersBytesAndCase) {
    // Path bytes outside ASCII and upper-case letters pass through untouched; only the host is
    // lower-cased.
    const std::string address = "http://Example.COM/" + utf8ToCp936("课程") + "/A?B=c";
    EXPECT_EQ(urlPath(address), "/" + utf8ToCp936("课程") + "/A?B=c");
}

TEST(UrlUtils, TextBetweenAnyCaseFoldsLettersUnlessAsked) {
    EXPECT_EQ(textBetweenAnyCase("USER-AGENT: x\r\n", "User-Agent:", "\r\n"), " x");
    // The trailing true turns folding off, so the differently cased start marker is not found.
    EXPECT_EQ(textBetweenAnyCase("USER-AGENT: x\r\n", "User-Agent:", "\r\n", 0, true), "");
    const std::string quote(quotePlaceholder);
    // quotePlaceholder inside a marker matches the double quote in the text.
    EXPECT_EQ(textBetweenAnyCase("A=\"v\";", "a=" + quote, quote), "v");
    // The search starts at offset 5, the k of k2. The start marker K matches there, and the text
    // runs to the next semicolon, giving 2=b.
    EXPECT_EQ(textBetweenAnyCase("k1=a;k2=b;", "K", ";", 5), "2=b");
    EXPECT_EQ(textBetweenAnyCase("no end marker", "no", "!"), "");
    // only single-byte letters fold: the marker "丄" (81 41) is not "乤" (81 61), as a
    // start marker or as an end marker
    EXPECT_EQ(textBetweenAnyCase("\x81\x61=v;", "\x81\x41=", ";"), "");
    EXPECT_EQ(textBetweenAnyCase("\x81\x41=v;", "\x81\x41=", ";"), "v");
    EXPECT_EQ(textBetweenAnyCase("K=v\x81\x61", "k=", "\x81\x41"), "");
}

TEST(UrlUtils, TextAfterColonTrimsBlanks) {
    const std::string fullWidthSpace = "\xA1\xA1";
    EXPECT_EQ(textAfterColon("Location: http://h/x"), "http://h/x");
    EXPECT_EQ(textAfterColon("User-Agent:"), "");
    EXPECT_EQ(textAfterColon("no colon"), "");
    // Blanks, fullWidthSpace included, are trimmed from both ends only; the inner colon and the
    // space and tab inside the value stay.
    EXPECT_EQ(textAfterColon("A:" + fullWidthSpace + " v:w \t "), "v:w \t");
}

// mergedJar is both the return value and the jar afterwards; cleanedFresh is fresh with the blanks
// between items removed.
struct MergeCase {
    const char* jar;
    const char* fresh;
    const char* mergedJar;
    const char* cleanedFresh;
};

TEST(UrlUtils, MergeCookiesPutsFreshItemsFirstAndDropsDeletedOnes) {
    // Fresh items come first, and jar items whose names fresh already holds are dropped. An item
    // whose value is deleted leaves the merged jar but stays in the cleaned fresh text. Blanks
    // inside a value are removed, and a jar item with no value is replaced by a fresh item of that
    // name.
    const MergeCase cases[] = {
        {"a=1; b=2", "b=3; c=deleted; d=4", "b=3; d=4; a=1", "b=3;c=deleted;d=4"},
        {"x=1", "x=deleted", "", "x=deleted"},
        {"z=9", "a=1;;b=2", "a=1; ; b=2; z=9", "a=1;;b=2"},
        {"a=b c", "", "a=bc", ""},
        {"", "a=b c", "a=bc", "a=bc"},
        // An empty jar holds no item: merging into it leaves no dangling separator.
        {"", "s=1", "s=1", "s=1"},
        {"", "", "", ""},
        {"s=1;", "", "s=1", ""},
        // Names are compared byte for byte; a later duplicate in the jar is dropped.
        {"A=1; a=2; a=3", "", "A=1; a=2", ""},
        {"flag; k=v", "flag=on", "flag=on; k=v", "flag=on"},
        {"a=\xA1\xA1"
         "1",
         "", "a=1", ""},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(std::string(c.jar) + " <- " + c.fresh);
        // Copies are needed because mergeCookies rewrites both arguments.
        std::string jar = c.jar;
        std::string fresh = c.fresh;
        EXPECT_EQ(mergeCookies(jar, fresh), c.mergedJar);
        EXPECT_EQ(jar, c.mergedJar);
        EXPECT_EQ(fresh, c.cleanedFresh);
    }
}

} // namespace
