// SHA-256 against the published test vectors, whole and fed in pieces.
#include "ledger/sha256.h"

#include <gtest/gtest.h>

#include <string>

using namespace quillan::detail;  // the library's internals, which these are written against

TEST(Sha256, KnownDigestsWholeAndInPieces)
{
    struct Case {
        std::string text;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sha256_hex(c.text), c.digest) << c.text.size() << " bytes";
        // Pieces that cross the 64-byte blocks at every offset.
        for (const size_t piece : {size_t{1}, size_t{7}, size_t{63}, size_t{65}}) {
            Sha256 h;
            for (size_t at = 0; at < c.text.size(); at += piece) h.add(std::string_view(c.text).substr(at, piece));
            EXPECT_EQ(h.finish_hex(), c.digest) << c.text.size() << " bytes in pieces of " << piece;
        }
    }
}
