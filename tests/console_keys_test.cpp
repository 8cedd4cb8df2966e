// Keys from standard input as the serving loop reads them; this test
// process's own input is replaced by a pipe.
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/console.h"

TEST(ConsoleKeys, EachPipedByteIsAKeyAndTheEndIsNone)
{
    const int saved = dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    int keys[2];
    ASSERT_EQ(pipe(keys), 0);
    ASSERT_GE(dup2(keys[0], STDIN_FILENO), 0);
    close(keys[0]);
    console_begin();

    EXPECT_FALSE(key_waiting()) << "nothing typed yet";
    EXPECT_EQ(read_key(), 0);
    ASSERT_EQ(write(keys[1], "xq", 2), 2);
    EXPECT_TRUE(key_waiting());
    EXPECT_TRUE(key_waiting()) << "asking twice keeps the key";
    EXPECT_EQ(read_key(), 'x');
    EXPECT_EQ(read_key(), 'q');
    EXPECT_FALSE(key_waiting());

    close(keys[1]);
    EXPECT_FALSE(key_waiting()) << "the end of the input is no key";
    EXPECT_EQ(read_key(), 0);
    console_end();
    dup2(saved, STDIN_FILENO);
    close(saved);
}
