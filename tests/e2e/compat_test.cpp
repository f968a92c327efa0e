// Our CP/M system as real CP/M 2.2 software uses it: test programs of our
// own (tests/guest/com/compat_*.s) that behave the way copy tools, editors,
// language runtimes and directory utilities do, on disks made with
// cpmtools, through the real emulator; the disks are read back with
// cpmtools.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpm_harness.h"
#include "process.h"

using namespace cpm_test;

// Programs that go round the BDOS or lean on the memory map: the BIOS
// called through word(0001) (console entries the way Turbo Pascal uses
// them, and HOME, which must select track 0 whatever BC holds, before a
// read of the system track), no key waiting for functions 6 and 11; the
// stack at word(0006) for file calls; IX, IY and the alternate registers
// kept by BIOS and BDOS; the CCP area and the stack overwritten, then JP 0
// back to a working prompt.
TEST(Compat, BiosEntriesStackAtTopAndWarmBoot) {
    temp_dir dir;
    std::string a = dir.file("a.img");
    make_disk(dir, a, {{"0:CSYS.COM", com("COMPAT_SYS.COM")}});
    cpm_session s({"-A", a});
    ASSERT_TRUE(s.boot());
    s.send("CSYS 1\r");
    ASSERT_TRUE(s.wait_for("BIOS "));
    s.send("k");
    ASSERT_TRUE(s.wait_for("\nA>"));
    EXPECT_NE(s.screen().find("CSYS 1\r\r\n00 00 BIOS FF 6B + 00 00 REGS 123456781111222233334455\r\n"
                              "\r\nA>"),
              std::string::npos)
        << s.screen();
    EXPECT_EQ(s.command("CSYS 2"),
              "\r\n01 00 00 01 01 00 7B 02 00 00 REGS 123456781111222233334455\r\n\r\nA>");
    EXPECT_EQ(s.command("CSYS 3"), "\r\nBACK 00 C3\r\n\r\nA>");
    s.quit();
    EXPECT_EQ(disk_files(a), (std::set<std::string>{"0:CSYS.COM"}));
}
