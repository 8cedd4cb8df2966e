#include "host/net_url.h"

#include <gtest/gtest.h>

using namespace quillan::detail;  // the library's internals, which these are written against

TEST(NetUrl, TheFormsAndWhatIsRejected)
{
    struct Case {
        const char* name;
        bool net;  // meant as a network address
        bool ok;
        NetScheme scheme;
        // Expected without the brackets an IPv6 address has in the text: "[::1]" gives "::1".
        const char* host;
        uint16_t port;
    };
    // Rows that must not parse carry tcp, "" and 0 only as fillers, which are not compared. The
    // ports 1 and 65535 are the accepted ends of the range; 0 and 65536 lie just outside it.
    const Case cases[] = {
        {"rfc2217://rack2:3001", true, true, NetScheme::rfc2217, "rack2", 3001},
        {"tcp://127.0.0.1:4000", true, true, NetScheme::tcp, "127.0.0.1", 4000},
        {"rfc2217://[::1]:3001", true, true, NetScheme::rfc2217, "::1", 3001},
        {"tcp://[fe80::1:2]:65535", true, true, NetScheme::tcp, "fe80::1:2", 65535},
        {"tcp://host-a.example.org:1", true, true, NetScheme::tcp, "host-a.example.org", 1},
        {"/dev/ttyUSB0", false, false, NetScheme::tcp, "", 0},
        {"COM3", false, false, NetScheme::tcp, "", 0},
        {"udp://h:1", true, false, NetScheme::tcp, "", 0},
        {"RFC2217://h:1", true, false, NetScheme::tcp, "", 0},
        {"rfc2217://h", true, false, NetScheme::tcp, "", 0},
        {"rfc2217://h:", true, false, NetScheme::tcp, "", 0},
        {"rfc2217://:3001", true, false, NetScheme::tcp, "", 0},
        {"rfc2217://h:0", true, false, NetScheme::tcp, "", 0},
        {"rfc2217://h:65536", true, false, NetScheme::tcp, "", 0},
        {"rfc2217://h:+80", true, false, NetScheme::tcp, "", 0},
        {"rfc2217://h:80/x", true, false, NetScheme::tcp, "", 0},
        {"rfc2217://::1:3001", true, false, NetScheme::tcp, "", 0},
        {"rfc2217://[::1:3001", true, false, NetScheme::tcp, "", 0},
        {"rfc2217://[::1]3001", true, false, NetScheme::tcp, "", 0},
        {"rfc2217://[]:3001", true, false, NetScheme::tcp, "", 0},
        {"rfc2217://[host]:3001", true, false, NetScheme::tcp, "", 0},
        {"tcp://a b:1", true, false, NetScheme::tcp, "", 0},
        {"tcp://user@h:1", true, false, NetScheme::tcp, "", 0},
        {"://h:1", true, false, NetScheme::tcp, "", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_net_url(c.name), c.net) << c.name;
        const auto url = parse_net_url(c.name);
        // Stops the test on a mismatch, so the fields below are read only from a URL that was
        // expected.
        ASSERT_EQ(url.has_value(), c.ok) << c.name;
        if (!url) continue;
        EXPECT_EQ(url->scheme, c.scheme) << c.name;
        EXPECT_EQ(url->host, c.host) << c.name;
        EXPECT_EQ(url->port, c.port) << c.name;
    }
}
