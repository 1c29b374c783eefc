// RND, the clock, the time-zone warning, BEEP and a financial table through the real executable.
#include <ctime>

#include "kqrt/tests/executable_fixture.h"

namespace {

using kqrt_testing::Executable;
using kqrt_testing::Ran;
namespace fs = std::filesystem;

constexpr std::string_view kZoneWarning = "Zeitzone nicht ermittelbar — Zeitfunktionen rechnen in UTC.\n";

TEST_F(Executable, RndSequencesAndRandomize) {
  // Statement 1 draws from the default sequence and statement 2 from the one that seed 1 starts;
  // Rnd with 0 repeats the last number, hence .1054455 twice. Rnd with -1 reseeds from its
  // argument, so both calls give the same number. Randomize without an argument asks for the seed,
  // and the piped "1" has to lead to the same first number as Randomize 1 did.
  const std::string exe = bundle(R"(.proc main
  Stmt 1
  CallBuiltin Rnd 0
  CallBuiltin PrintItem 1
  CallBuiltin Rnd 0
  CallBuiltin PrintItem 1
  CallBuiltin Rnd 0
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  Stmt 2
  PushInt 1
  CallBuiltin Randomize 1
  CallBuiltin Rnd 0
  CallBuiltin PrintItem 1
  CallBuiltin Rnd 0
  CallBuiltin PrintItem 1
  PushInt 0
  CallBuiltin Rnd 1
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  Stmt 3
  PushInt -1
  CallBuiltin Rnd 1
  CallBuiltin PrintItem 1
  PushInt -1
  CallBuiltin Rnd 1
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  Stmt 4
  CallBuiltin Randomize 0
  CallBuiltin Rnd 0
  CallBuiltin PrintItem 1
  End
.end)");
  const Ran r = run(exe, {}, "1\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            " .7055475  .533424  .5795186 \n"
            " .7648737  .1054455  .1054455 \n"
            " .7648737  .7648737 \n"
            "Random Number Seed (-32768 to 32767)? 1\n"
            " .7648737 \n");
  // A new run draws the same sequence again.
  EXPECT_EQ(run(exe, {}, "1\n").out, r.out);
}

TEST_F(Executable, DateAndTimeInUtcWithTheUsersClockOffset) {
  const std::string exe = bundle(R"(.proc main
  Stmt 1
  PushStr "01-02-2003"
  CallBuiltin SetDate 1
  PushStr "08:00:00"
  CallBuiltin SetTime 1
  CallBuiltin DateStr 0
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  CallBuiltin Now 0
  CallBuiltin Year 1
  CallBuiltin PrintItem 1
  CallBuiltin Now 0
  CallBuiltin Month 1
  CallBuiltin PrintItem 1
  CallBuiltin Now 0
  CallBuiltin Day 1
  CallBuiltin PrintItem 1
  CallBuiltin Now 0
  CallBuiltin Hour 1
  CallBuiltin PrintItem 1
  CallBuiltin LocalTimeKnown 0
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  CallBuiltin TimeStr 0
  CallBuiltin PrintItem 1
  CallBuiltin PrintNewline 0
  Stmt 2
  PushStr "12-31-1999"
  CallBuiltin SetDate 1
  CallBuiltin DateStr 0
  CallBuiltin PrintItem 1
  Stmt 3
  PushStr "13-01-2000"
  CallBuiltin SetDate 1
  End
.end)");
  child_env = {{"TZ", "UTC"}};
  const Ran r = run(exe);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "main.bas:3:0: Runtime error 5: Illegal function call in line 3\n");
  // The date line takes 11 characters and the line of numbers 19, so these 30 end where the time
  // starts. The -1 is LocalTimeKnown being true.
  ASSERT_EQ(r.out.substr(0, 30), "01-02-2003\n 2003  1  2  8 -1 \n") << r.out;
  // The last digit of the seconds is left out, so the program may take up to nine seconds to get
  // here. The whole time has 8 characters, which is why the next check starts at 38.
  EXPECT_EQ(r.out.substr(30, 7), "08:00:0");  // the clock runs on from the time set
  EXPECT_EQ(r.out.substr(38), "\n12-31-1999\n");
}

// The next program of a chain also starts on the plain system clock again.
TEST_F(Executable, AnUnknownZoneWarnsAtEveryProgramOfARunChain) {
  // The date set here must not carry over to the next program, whose screen is the one that
  // reaches standard output.
  const std::string exe = bundle(R"(.proc main
  Stmt 1
  CallBuiltin LocalTimeKnown 0
  CallBuiltin PrintItem 1
  PushStr "01-02-2003"
  CallBuiltin SetDate 1
  PushStr "next"
  Run 2
.end)");
  auto next = kqasm::assemble(R"(.proc main
  Stmt 1
  CallBuiltin LocalTimeKnown 0
  CallBuiltin PrintItem 1
  CallBuiltin DateStr 0
  CallBuiltin PrintItem 1
  End
.end)");
  ASSERT_TRUE(next);
  std::ofstream(dir.path() / "next.kqc", std::ios::binary)
      .write(reinterpret_cast<const char*>(next.value().data()), static_cast<std::streamsize>(next.value().size()));

  const auto utc_date = [] {
    const std::time_t now = std::time(nullptr);
    char text[16];
    std::strftime(text, sizeof text, "%m-%d-%Y", std::gmtime(&now));
    return std::string(text);
  };
  child_env = {{"TZ", "Nowhere/Land"}};
  // The date is taken before and after the run, and either one passes, so a run across midnight
  // UTC does not fail.
  const std::string before = utc_date();
  Ran r = run(exe);
  EXPECT_EQ(r.exit_code, 0);
  // One warning comes from each of the two programs, though both run in one chain.
  EXPECT_EQ(r.err, std::string(kZoneWarning) + std::string(kZoneWarning));
  EXPECT_TRUE(r.out == " 0 " + before + "\n" || r.out == " 0 " + utc_date() + "\n") << r.out;

  child_env = {{"TZ", "Europe/Berlin"}};
  r = run(exe);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.substr(0, 3), "-1 ");
  // The date in Berlin can differ from the UTC date, so the check is just that the date set by the
  // first program is gone.
  EXPECT_NE(r.out.substr(3), "01-02-2003\n");
}

TEST_F(Executable, BeepIsOneByteOnStandardError) {
  const std::string exe = bundle(R"(.proc main
  Stmt 1
  CallBuiltin Beep 0
  PushStr "x"
  CallBuiltin PrintItem 1
  End
.end)");
  const Ran r = run(exe);
  EXPECT_EQ(r.exit_code, 0);
  // The bell byte stays out of standard output, where it would mix with the final screen.
  EXPECT_EQ(r.err, "\a");
  EXPECT_EQ(r.out, "x\n");
}

// A loan of 1000 at 1% over three periods: payment, interest and principal per period, then the
// NPV and IRR of its cash flows, in PRINT USING fields.
TEST_F(Executable, AFinancialTableWithPrintUsing) {
  std::string source = ".proc main\n .local cf Empty\n Stmt 1\n";
  // Appends the code for one table row. The format and four values (period, payment, interest,
  // principal) stay on the stack until PrintUsing takes all 5. Ipmt and Ppmt take the period as
  // their second argument; Pmt has none.
  const auto row = [&](int per) {
    source += " PushStr \"##  #####.##  #####.##  #####.##\"\n PushInt " + std::to_string(per) + "\n";
    source += " PushDbl 0.01\n PushInt 3\n PushInt 1000\n PushInt 0\n PushInt 0\n CallBuiltin Pmt 5\n";
    for (const char* part : {"Ipmt", "Ppmt"})
      source += " PushDbl 0.01\n PushInt " + std::to_string(per) +
                "\n PushInt 3\n PushInt 1000\n PushInt 0\n PushInt 0\n CallBuiltin " + part + " 6\n";
    source += " CallBuiltin PrintUsing 5\n CallBuiltin PrintNewline 0\n";
  };
  for (int per = 1; per <= 3; ++per) row(per);
  // Elements 0 to 3 hold the loan as -1000 and then three payments of 340.02. These are the
  // payments worked out for 1%, so IRR must find 0.01 from its guess of 0.1. Npv discounts the
  // first element by one period as well: -995.02 + 1004.93 = 9.90.
  source += R"( PushInt 0
  PushInt 3
  DimArr 0 cf 1 Dbl
  LoadArr 0 cf 1 Dbl
  PushInt 0
  PushInt -1000
  ConvI2R8
  StoreElem 1
  LoadArr 0 cf 1 Dbl
  PushInt 1
  PushDbl 340.0221114814678
  StoreElem 1
  LoadArr 0 cf 1 Dbl
  PushInt 2
  PushDbl 340.0221114814678
  StoreElem 1
  LoadArr 0 cf 1 Dbl
  PushInt 3
  PushDbl 340.0221114814678
  StoreElem 1
  PushStr "NPV ####.##  IRR #.######"
  PushDbl 0.005
  LoadArr 0 cf 1 Dbl
  CallBuiltin Npv 2
  LoadArr 0 cf 1 Dbl
  PushDbl 0.1
  CallBuiltin Irr 2
  CallBuiltin PrintUsing 3
  Stmt 2
  LoadArr 0 cf 1 Dbl
  CallBuiltin Irr 1
  End
.end)";
  const Ran r = run(bundle(source));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "main.bas:2:0: Runtime error 5: Illegal function call in line 2\n");  // IRR without a guess
  // Interest is 1% of what is still owed: 10.00 on 1000, then 6.70 on 669.98, then 3.37 on 336.66,
  // which the last principal pays off.
  EXPECT_EQ(r.out,
            " 1   -340.02    -10.00   -330.02\n"
            " 2   -340.02     -6.70   -333.32\n"
            " 3   -340.02     -3.37   -336.66\n"
            "NPV    9.90  IRR 0.010000\n");
}

}  // namespace
