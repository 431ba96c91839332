// The GPS receiver's functional core: cutting the serial text into blocks,
// the time correction and tag of a block, tagging its sentences, storing it
// in the ring, and the fix evaluation with what it drives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/globals.h"
#include "device/led.h"
#include "gps/gps_fix.h"
#include "gps/gps_receiver.h"
#include "gps/gps_ring.h"
#include "gps/nmea.h"
#include "core/bb_ff.h"
#include "record/recording_file.h"
#include "sim/gps_feed.h"
#include "support/scoped_tz.h"
#include "support/temp_board.h"

using testing_support::ScopedTz;

namespace {

// What the evaluation sent where.
struct RecordingSinks final : GpsSinks {
  std::vector<int> enables, values, leds;
  std::uint32_t clock = 0;  // what the battery clock reads
  int reads = 0;
  std::vector<std::time_t> writes;
  std::vector<std::tm> written;  // the fields each write hands the clock
  void speed_enable(std::uint8_t on) override { enables.push_back(on); }
  void speed_value(std::int32_t v) override { values.push_back(v); }
  void gps_led(int mode) override { leds.push_back(mode); }
  std::uint32_t clock_read() override {
    ++reads;
    return clock;
  }
  // As the clock driver breaks the time down: as UTC, or as local time.
  void clock_write(std::time_t t, int utc) override {
    writes.push_back(t);
    std::tm tm{};
    if (utc != 0) {
      gmtime_r(&t, &tm);
    } else {
      localtime_r(&t, &tm);
    }
    written.push_back(tm);
  }
};

// "YYYY-MM-DD hh:mm:ss" of broken-down fields.
std::string fields_text(const std::tm& tm) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The fields of one second of receiver output, as the port delivers it
// (every CR LF arrives as two LFs).
struct Nmea {
  std::string time = "120000.000";
  std::string status = "A";
  std::string lat = "3730.0000";
  std::string ns = "N";
  std::string lon = "12700.0000";
  std::string ew = "E";
  std::string knots = "10.000";
  std::string course = "45.0";
  std::string date = "150324";
  std::string quality = "1";
  std::string hdop = "0.9";

  std::string text() const {
    return sentence("GPRMC," + time + "," + status + "," + lat + "," + ns + "," + lon + "," + ew + "," + knots + "," +
                    course + "," + date + ",,,A") +
           sentence("GPGGA," + time + "," + lat + "," + ns + "," + lon + "," + ew + "," + quality + ",08," + hdop +
                    ",35.0,M,18.5,M,,") +
           sentence("GPGSA,A,3,04,05,09,12,,,,,,,,,1.8,0.9,1.5");
  }
  // "$" + body + "*" + the XOR of the body's characters, and the port's two
  // line feeds.
  static std::string sentence(const std::string& body) {
    unsigned sum = 0;
    for (char c : body) sum ^= static_cast<unsigned char>(c);
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X", sum);
    return "$" + body + "*" + hex + "\n\n";
  }
};

BBConfig config(int speed_type, int speedalert) {
  BBConfig c{};
  c.speed_type = speed_type;
  c.speedalert = speedalert;
  return c;
}

// Evaluates a block held in a buffer of its own (the evaluation may mark it).
void evaluate(GpsFixState& st, std::string& block, std::uint64_t T, const BBConfig& cfg, RecordingSinks& sinks,
              const char* lang = "Eng") {
  gps_evaluate_block(st, block.data(), block.size(), T, cfg, lang, sinks);
}

// Converts the receiver's CR LF to what the port delivers.
std::string as_port(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\r' ? '\n' : c;
  return out;
}

std::vector<std::string> cut_all(const std::string& stream, std::size_t chunk, NmeaCutter& cutter) {
  std::vector<std::string> blocks;
  for (std::size_t i = 0; i < stream.size(); i += chunk) {
    const std::size_t n = std::min(chunk, stream.size() - i);
    cutter.feed(stream.data() + i, n, [&](const char* b, std::size_t len) { blocks.emplace_back(b, len); });
  }
  return blocks;
}

class GpsRing : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& g : gps_buf) g = GPSBuf{};
    currGPSBufIdx = 0;
    alert_speed = 0;
    Gps_enable = 1;
    closeapp_flag = 0;
  }
  void TearDown() override {
    Gps_enable = 0;
    alert_speed = 0;
  }
  int insert(const std::string& text, std::uint64_t t) {
    std::string b = text;
    return gps_insert_block(rx, fix, sinks, cfg, "Eng", b.data(), b.size(), t);
  }
  std::string slot_text(unsigned i) const { return std::string(gps_buf[i].axisData, gps_buf[i].size); }

  GpsReceiverState rx;
  GpsFixState fix;
  RecordingSinks sinks;
  BBConfig cfg = config(0, 0);
};

// ---- cutting -------------------------------------------------------------------

TEST(NmeaCutter, OneBlockPerSecondStartingAtRmcWhateverTheReadSizes) {
  std::string stream;
  std::vector<std::string> seconds;
  for (int s = 0; s < 6; ++s) {
    sim::GpsFix f;
    f.utc_ms = 1700000000000ull + static_cast<std::uint64_t>(s) * 1000;
    f.lat = 37.5;
    f.lon = 127.0;
    f.speed_kmh = 50;
    seconds.push_back(as_port(sim::nmea_sentences(f)));
    stream += seconds.back();
  }
  // Reads of one byte, of a few, of a sentence and more, and of the port's
  // largest: the text is joined the same way.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{333}, kGpsReadMax}) {
    SCOPED_TRACE(chunk);
    NmeaCutter cutter;
    const auto blocks = cut_all(stream, chunk, cutter);
    // A second is complete when the next one's RMC arrives.
    ASSERT_EQ(blocks.size(), seconds.size() - 1);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i], seconds[i]);
      EXPECT_EQ(blocks[i].rfind("$GPRMC,", 0), 0u);
    }
    EXPECT_EQ(std::string(cutter.pending()), seconds.back());
  }
}

TEST(NmeaCutter, GarbageWithoutRmcIsHandedOnAtItsLastLineFeed) {
  NmeaCutter cutter;
  std::vector<std::string> blocks;
  const auto take = [&](const char* b, std::size_t n) { blocks.emplace_back(b, n); };
  // 600 characters without RMC wait; the 602nd makes them a block.
  std::string lines;
  while (lines.size() < 560) lines += "$GPGSV,garbage,line\n\n";
  lines.resize(560);
  lines += "\n";
  const std::string tail(40, 'x');
  cutter.feed(lines.data(), lines.size(), take);
  cutter.feed(tail.data(), tail.size(), take);
  EXPECT_TRUE(blocks.empty()) << "601 characters still wait";
  cutter.feed("y", 1, take);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], lines.substr(0, lines.size() - 1));
  EXPECT_EQ(std::string(cutter.pending()), "\n" + tail + "y");

  // Without any line feed (or only one in front) it is thrown away.
  NmeaCutter other;
  const std::string noise = "\n" + std::string(700, 'z');
  other.feed(noise.data(), noise.size(), take);
  EXPECT_EQ(blocks.size(), 1u);
  EXPECT_TRUE(other.pending().empty());
}

TEST(NmeaCutter, NeverHoldsMoreThanItsBufferAndKeepsTheNewestText) {
  NmeaCutter cutter;
  int blocks = 0;
  const auto take = [&](const char*, std::size_t) { ++blocks; };
  // A line feed near the front keeps 1500 characters without one: the next
  // read of the port's largest size would pass the 2048 bytes.
  const std::string first = "a\n" + std::string(1500, 'b');
  cutter.feed(first.data(), first.size(), take);
  EXPECT_EQ(blocks, 1);
  // 1501 characters pending and 1024 more: the oldest go first, and the
  // line feed at the end makes the rest one (bounded) block.
  std::vector<std::string> got;
  const std::string more = std::string(kGpsReadMax - 1, 'c') + "\n";
  cutter.feed(more.data(), more.size(), [&](const char* b, std::size_t n) { got.emplace_back(b, n); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::string(NmeaCutter::kCapacity - 1 - more.size(), 'b') + more.substr(0, more.size() - 1));
  EXPECT_EQ(std::string(cutter.pending()), "\n");
  // The cutter goes on cutting afterwards.
  sim::GpsFix f;
  f.utc_ms = 1700000000000ull;
  const std::string sec = as_port(sim::nmea_sentences(f));
  const std::string two = sec + sec;
  got.clear();
  cutter.feed(two.data(), two.size(), [&](const char* b, std::size_t n) { got.emplace_back(b, n); });
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), sec);
}

// ---- tagging ---------------------------------------------------------------------

TEST(Inserttime, TagBetweenSentencesAndTheLineFeedsAtBothEnds) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"$A\n\n$B\n\n", "$A\n\n[T]$B\n\n"},
      {"$A\n\n$B\n\n$C\n\n", "$A\n\n[T]$B\n\n[T]$C\n\n"},
      {"$A\n\n$B", "$A\n\n[T]$B"},           // no closing line feeds: none added
      {"$A\n$B\n", "$A\n\n[T]$B"},           // one line feed at the end is not kept
      {"$A\n\n\n\n$B\n\n", "$A\n\n[T]$B\n\n"},  // a run of line feeds is one separator
      {"\n\n$A\n\n$B\n\n", "\n\n[T]$A\n\n[T]$B\n\n"},
      {"\n$A\n\n$B\n\n", "\n[T]$A\n\n[T]$B\n\n"},
      {"\n\n", "\n\n[T]"},
      {"\n", "\n[T]"},
      {"$A\n\n", "$A\n\n"},  // one sentence: no tag anywhere
      {"$A", "$A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    char out[256];
    const std::size_t n = inserttime(out, sizeof out, c.input, "[T]");
    EXPECT_EQ(std::string(out, n), c.expected);
    EXPECT_EQ(std::strlen(out), n);
  }
}

TEST(Inserttime, WholeSentencesOnlyWhenTheRoomRunsOut) {
  // Hundreds of one-character lines would grow by a tag each.
  std::string input;
  for (int i = 0; i < 400; ++i) input += "x\n";
  input += "\n";
  char out[300];
  const std::string tag = "[1700000000250]";
  const std::size_t n = inserttime(out, sizeof out, input, tag);
  ASSERT_LT(n, sizeof out);
  const std::string got(out, n);
  EXPECT_EQ(got.substr(got.size() - 2), "\n\n");
  EXPECT_EQ(got.rfind("x\n\n"), got.size() - 3) << "the last sentence is whole";
}

// ---- time correction and tag -------------------------------------------------------

TEST(GpsTime, BlocksAreStampedASecondApartAndNeverAfterTheyArrive) {
  const std::uint64_t p = 1700000000000ull;  // the previous block's stamp
  const struct {
    const char* name;
    std::int32_t revision;
    std::uint64_t arrival;
    std::uint64_t stamp;
    std::int32_t revision_after;
  } cases[] = {
      {"1200 ms after: exactly a second after", 0, p + 1200, p + 1000, -200},
      {"800 ms after: its arrival", 0, p + 800, p + 800, 0},
      {"exactly a second after: unchanged", -150, p + 1150, p + 1000, -150},
      {"5 s of silence: 3 s before arrival", 0, p + 5000, p + 2000, -3000},
      {"late after a silence: stays 3 s back", -3000, p + 4500, p + 1500, -3000},
      {"early after a silence: a second after", -3000, p + 3900, p + 1000, -2900},
      {"stamp ahead of the clock (a step back): a gap", 0, p - 500, p - 3500, -3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GpsReceiverState rx;
    rx.binputdata = 1;
    rx.tstampgps_revision = c.revision;
    EXPECT_EQ(gps_block_stamp(rx, c.arrival, p), c.stamp);
    EXPECT_EQ(rx.tstampgps_revision, c.revision_after);
  }
  // The very first block keeps its arrival time whatever came before.
  GpsReceiverState first;
  EXPECT_EQ(gps_block_stamp(first, p + 7777, 0), p + 7777);
  EXPECT_EQ(first.binputdata, 1u);
  EXPECT_EQ(first.tstampgps_revision, 0);
}

TEST(GpsTime, TagIsTheLocalWallClockTakenAsUtc) {
  // 2024-03-15 12:00:00.250 UTC.
  const std::uint64_t t = 1710504000250ull;
  {
    ScopedTz tz("KST-9");  // UTC+9: 21:00:00.250 taken as if it were UTC
    EXPECT_EQ(gps_time_tag(t, t), 1710504000250ull + 9 * 3600 * 1000);
  }
  {
    ScopedTz tz("UTC0");
    EXPECT_EQ(gps_time_tag(t, t), t);
    // The seconds come from the stamp, the milliseconds from the arrival.
    EXPECT_EQ(gps_time_tag(t - 200, t), t);
    EXPECT_EQ(gps_time_tag(t - 300, t), t - 1000);
    EXPECT_EQ(gps_time_tag(t - 3000, t + 500), t - 3000 + 500);
  }
}

// ---- storing --------------------------------------------------------------------------

TEST_F(GpsRing, ABlockIsStoredWithTheSameTagInFrontOfEverySentence) {
  ScopedTz tz("UTC0");
  const std::uint64_t t = 1710504000250ull;
  const std::string text = Nmea{}.text();
  insert(text, t);
  ASSERT_EQ(gps_buf[0].buffer_status, 1);
  EXPECT_EQ(gps_buf[0].timeStamp, t);
  EXPECT_EQ(currGPSBufIdx.load(), 1u);
  const std::string tag = "[1710504000250]";
  std::string expected = tag;
  std::size_t pos = 0, next;
  bool first = true;
  while ((next = text.find("\n\n", pos)) != std::string::npos) {
    expected += (first ? "" : tag) + text.substr(pos, next - pos) + "\n\n";
    first = false;
    pos = next + 2;
  }
  EXPECT_EQ(slot_text(0), expected);
  EXPECT_EQ(gps_buf[0].size, expected.size());
  // Regular arrivals: a second apart whatever the jitter.
  insert(text, t + 1180);
  EXPECT_EQ(gps_buf[1].timeStamp, t + 1000);
  EXPECT_EQ(slot_text(1).substr(0, tag.size()), "[1710504001430]") << "seconds of the stamp, ms of the arrival";
}

TEST_F(GpsRing, BlocksWithoutASecondSentenceAreDropped) {
  const std::string rmc = Nmea{}.text().substr(0, Nmea{}.text().find("$GPGGA"));
  for (const std::string& block : {rmc, std::string("$GPRMC,no line feed at all"), std::string()}) {
    insert(block, 1710504000000ull);
  }
  for (const auto& g : gps_buf) EXPECT_EQ(g.buffer_status, 0);
  EXPECT_EQ(currGPSBufIdx.load(), 0u);
}

TEST_F(GpsRing, ASlotNotTakenIsFreedAfter12SecondsAndFilledByTheBlockAfter) {
  std::uint64_t t = 1710504000000ull;
  const std::string text = Nmea{}.text();
  for (unsigned i = 0; i < GPS_BUF_COUNT; ++i, t += 1000) insert(text, t);
  for (const auto& g : gps_buf) ASSERT_EQ(g.buffer_status, 1);
  ASSERT_EQ(rx.gpsBufIdx, 0u);
  const std::uint64_t old_stamp = gps_buf[0].timeStamp;

  insert(text, t);  // finds slot 0 taken: the wait starts at its stamp
  const std::uint64_t wait_start = rx.t_bufferstatus0;
  ASSERT_EQ(wait_start, t);
  // Dropped blocks leave the last stored stamp behind, so the correction
  // soon holds the stamps 3 s before arrival: the slot stays as it was until
  // a block is stamped more than 12 s after the wait began...
  std::uint64_t freed_at = 0;
  for (int i = 0; i < 40 && freed_at == 0; ++i) {
    t += 1000;
    insert(text, t);
    if (gps_buf[0].buffer_status == 0) {
      freed_at = t;
    } else {
      EXPECT_EQ(gps_buf[0].timeStamp, old_stamp);
    }
  }
  EXPECT_EQ(freed_at, wait_start + 12000 + 3000 + 1000);
  // ...which frees it and is dropped too...
  EXPECT_EQ(gps_buf[0].timeStamp, old_stamp);
  EXPECT_EQ(rx.gpsBufIdx, 0u);
  // ...and the next one is stored there.
  insert(text, t + 1000);
  EXPECT_EQ(gps_buf[0].buffer_status, 1);
  EXPECT_EQ(gps_buf[0].timeStamp, t + 1000 - 3000);
  EXPECT_EQ(rx.gpsBufIdx, 1u);
  EXPECT_EQ(rx.t_bufferstatus0, 0u);
}

TEST_F(GpsRing, NothingIsStoredWithoutAReceiver) {
  Gps_enable = 0;
  insert(Nmea{}.text(), 1710504000000ull);
  EXPECT_EQ(gps_buf[0].buffer_status, 0);
  EXPECT_EQ(currGPSBufIdx.load(), 0u);
}

// ---- fix evaluation -----------------------------------------------------------------

TEST(GpsFix, ValidityNeedsGgaQualityHdopAndRmcStatus) {
  const struct {
    const char* name;
    void (*change)(Nmea&);
    bool valid;
  } cases[] = {
      {"GPS fix", [](Nmea&) {}, true},
      {"differential fix", [](Nmea& n) { n.quality = "2"; }, true},
      {"estimated fix (6)", [](Nmea& n) { n.quality = "6"; }, false},
      {"no fix (0)", [](Nmea& n) { n.quality = "0"; }, false},
      {"HDOP 3.5", [](Nmea& n) { n.hdop = "3.5"; }, true},
      {"HDOP 3.6", [](Nmea& n) { n.hdop = "3.6"; }, false},
      {"HDOP 12.0", [](Nmea& n) { n.hdop = "12.0"; }, false},
      {"RMC status V", [](Nmea& n) { n.status = "V"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Nmea n;
    c.change(n);
    EXPECT_EQ(isvalid_gps_data(n.text()), c.valid ? 1 : 0);
  }
  // A GGA sentence at the very start of a block does not count.
  const std::string text = Nmea{}.text();
  const std::string gga_first = text.substr(text.find("$GPGGA")) + text.substr(0, text.find("$GPGGA"));
  EXPECT_EQ(isvalid_gps_data(gga_first), 0);
  EXPECT_EQ(isvalid_gps_data(text.substr(0, text.find("$GPGGA"))), 0) << "RMC alone";
}

TEST(GpsFix, FieldsOfTheRmcSentence) {
  Nmea n;
  const std::string text = n.text();
  const struct {
    int index;
    std::string expected;
  } cases[] = {{0, n.time}, {1, n.date}, {2, n.knots}, {3, n.lat}, {4, n.ns}, {5, n.lon}, {6, n.ew}};
  for (const auto& c : cases) {
    char out[32];
    ASSERT_EQ(Get_gps_data(text, c.index, out, sizeof out), 0) << c.index;
    EXPECT_EQ(std::string(out), c.expected) << c.index;
  }
  char out[32];
  EXPECT_EQ(Get_gps_data("$GPGGA,only\n\n", 0, out, sizeof out), -1) << "no RMC";
  EXPECT_EQ(Get_gps_data("$GPRMC,120000.000,A\n\n", 1, out, sizeof out), -1) << "too few fields";
  EXPECT_EQ(Get_gps_data(text, 7, out, sizeof out), -1) << "no such index";
  char tiny[5];
  EXPECT_EQ(Get_gps_data(text, 0, tiny, sizeof tiny), -1) << "a field longer than the buffer";
  // An empty course field moves the date onto the next field.
  n.course = "";
  ASSERT_EQ(Get_gps_data(n.text(), 1, out, sizeof out), 0);
  const std::string rmc = n.text().substr(0, n.text().find('\n'));
  EXPECT_EQ(std::string(out), rmc.substr(rmc.size() - 4)) << "the mode field and the checksum";
}

TEST(GpsFix, SpeedInTheOverlayAndTheAlertUnits) {
  const struct {
    int speed_type, speedalert;
    int shown, alert;
  } cases[] = {
      {0, 0, 18, 18},  // 18.52 km/h truncated
      {1, 1, 11, 11},  // 11.50779 mph truncated
      {0, 1, 18, 11},
      {2, 0, 11, 18},  // no overlay: the value is still sent (in mph), the alert in km/h
      {0, 2, 18, 77},  // no alert speed: left as it was
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.speed_type << "/" << c.speedalert);
    alert_speed = 77;
    GpsFixState st;
    st.t_rtcwrite = 1;  // clock not due
    RecordingSinks sinks;
    std::string block = Nmea{}.text();
    evaluate(st, block, 1000, config(c.speed_type, c.speedalert), sinks);
    EXPECT_EQ(sinks.enables, std::vector<int>{1});
    EXPECT_EQ(sinks.values, std::vector<int>{c.shown});
    EXPECT_EQ(alert_speed.load(), c.alert);
    EXPECT_EQ(sinks.leds, std::vector<int>{LEDMODE_ON});
  }
  alert_speed = 0;
}

TEST(GpsFix, SpeedsNoIntCanHoldAreHeldToItsRange) {
  for (const char* knots : {"1e300", "-1e300", "nan", "inf"}) {
    SCOPED_TRACE(knots);
    GpsFixState st;
    RecordingSinks sinks;
    Nmea n;
    n.knots = knots;
    std::string block = n.text();
    evaluate(st, block, 1, config(0, 0), sinks);
    ASSERT_EQ(sinks.values.size(), 1u);
  }
  alert_speed = 0;
}

TEST(GpsFix, ClockIsSetWhenTenSecondsOffAtMostEveryNineMinutes) {
  for (const char* zone : {"UTC0", "KST-9", "EST5EDT"}) {
    SCOPED_TRACE(zone);
    ScopedTz tz(zone);
    const std::time_t gps = 1710504000;  // 2024-03-15 12:00:00 UTC, the block's time
    const struct {
      std::int64_t clock_off;  // battery clock minus GPS time, s
      bool written;
    } cases[] = {{0, false}, {-9, false}, {9, false}, {-10, true}, {10, true}, {-86400 * 365, true}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.clock_off);
      GpsFixState st;
      RecordingSinks sinks;
      sinks.clock = static_cast<std::uint32_t>(gps + c.clock_off);
      const std::uint64_t T = 1710504001000ull;
      std::string block = Nmea{}.text();
      evaluate(st, block, T, config(0, 0), sinks);
      EXPECT_EQ(sinks.reads, 1);
      ASSERT_EQ(sinks.writes.size(), c.written ? 1u : 0u);
      // The clock receives the GPS UTC fields.
      if (c.written) {
        EXPECT_EQ(fields_text(sinks.written[0]), "2024-03-15 12:00:00");
      }
      EXPECT_EQ(st.t_rtcwrite, T);
      // Not again within nine minutes of block time; again just after.
      sinks.clock = static_cast<std::uint32_t>(gps - 3600);
      evaluate(st, block, T + kGpsClockPeriodMs, config(0, 0), sinks);
      EXPECT_EQ(sinks.reads, 1);
      evaluate(st, block, T + kGpsClockPeriodMs + 1, config(0, 0), sinks);
      EXPECT_EQ(sinks.reads, 2);
      EXPECT_EQ(sinks.writes.size(), c.written ? 2u : 1u);
    }
  }
}

TEST(GpsFix, ADateOrTimeOfTheWrongLengthNeverReachesTheClock) {
  const struct {
    const char* name;
    void (*change)(Nmea&);
  } cases[] = {
      {"empty course field shifts the date", [](Nmea& n) { n.course = ""; }},
      {"time without milliseconds", [](Nmea& n) { n.time = "120000"; }},
      {"four-digit year", [](Nmea& n) { n.date = "15032024"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GpsFixState st;
    RecordingSinks sinks;
    sinks.clock = 1;  // far off: it would be written
    Nmea n;
    c.change(n);
    std::string block = n.text();
    evaluate(st, block, 5000000, config(0, 0), sinks);
    EXPECT_EQ(sinks.reads, 0);
    EXPECT_TRUE(sinks.writes.empty());
    EXPECT_EQ(st.t_rtcwrite, 5000000u) << "the evaluation is spent all the same";
    EXPECT_EQ(sinks.values, std::vector<int>{18}) << "the fix itself is good";
  }
  alert_speed = 0;
}

TEST_F(GpsRing, KoreanFirmwareAcceptsOnlyItsWindowAndMarksFixesOutside) {
  const struct {
    const char* name;
    const char* lang;
    const char* lat;
    const char* ns;
    const char* lon;
    bool inside;
  } cases[] = {
      {"37 30 N 127 E", "Kor", "3730.0000", "N", "12700.0000", true},
      {"window corners", "Kor", "3200.0000", "N", "13200.0000", true},
      {"35 S", "Kor", "3500.0000", "S", "12700.0000", false},
      {"north of the window", "Kor", "3900.0001", "N", "12700.0000", false},
      {"west of the window", "Kor", "3730.0000", "N", "12359.9999", false},
      {"35 S on English firmware", "Eng", "3500.0000", "S", "12700.0000", true},
  };
  std::uint64_t t = 1710504000000ull;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GpsFixState st;
    RecordingSinks s;
    Nmea n;
    n.lat = c.lat;
    n.ns = c.ns;
    n.lon = c.lon;
    std::string block = n.text();
    const unsigned slot = rx.gpsBufIdx;
    gps_insert_block(rx, st, s, cfg, c.lang, block.data(), block.size(), t += 1000);
    ASSERT_EQ(gps_buf[slot].buffer_status, 1) << "stored either way";
    const std::string stored = slot_text(slot);
    if (c.inside) {
      EXPECT_EQ(s.leds, std::vector<int>{LEDMODE_ON});
      EXPECT_EQ(s.values, std::vector<int>{18});
      EXPECT_NE(stored.find("$GPRMC,120000.000,A,"), std::string::npos);
    } else {
      EXPECT_EQ(s.leds, (std::vector<int>{LEDMODE_ON, LEDMODE_OFF}));
      EXPECT_TRUE(s.values.empty());
      EXPECT_NE(stored.find("$GPRMC,120000.000,V,"), std::string::npos) << stored;
      EXPECT_NE(stored.find(",E,0,08,5.9,"), std::string::npos) << stored;
      EXPECT_EQ(isvalid_gps_data(stored), 0);
      EXPECT_EQ(alert_speed.load(), 0);
    }
  }
}

TEST(GpsFix, LedAndOverlayFollowTheFixAndTheSilence) {
  const BBConfig cfg = config(0, 0);
  GpsFixState st;
  st.t_rtcwrite = 1;
  RecordingSinks sinks;
  std::string good = Nmea{}.text();
  for (int i = 0; i < 6; ++i) evaluate(st, good, 1000 + i, cfg, sinks);
  EXPECT_EQ(st.isvalid, 4u);
  EXPECT_EQ(sinks.leds, std::vector<int>{LEDMODE_ON});
  EXPECT_EQ(sinks.enables, std::vector<int>{1});
  EXPECT_EQ(alert_speed.load(), 18);

  // Four silent poll periods from the saturated count put the LED out; every
  // one switches the speed display off.
  for (int i = 1; i <= 4; ++i) {
    gps_no_data(st, cfg, sinks);
    EXPECT_EQ(sinks.leds.size(), i < 4 ? 1u : 2u) << i;
    EXPECT_EQ(alert_speed.load(), 0);
  }
  EXPECT_EQ(sinks.leds.back(), LEDMODE_OFF);
  EXPECT_EQ(sinks.enables, (std::vector<int>{1, 0, 0, 0, 0}));

  // Back with a fix; then invalid blocks switch the overlay off once.
  Nmea lost;
  lost.status = "V";
  lost.quality = "0";
  std::string bad = lost.text();
  sinks = RecordingSinks{};
  evaluate(st, good, 9000, cfg, sinks);
  EXPECT_EQ(sinks.leds, std::vector<int>{LEDMODE_ON});
  evaluate(st, bad, 10000, cfg, sinks);
  evaluate(st, bad, 11000, cfg, sinks);
  EXPECT_EQ(sinks.enables, (std::vector<int>{1, 0}));
  EXPECT_EQ(sinks.leds, (std::vector<int>{LEDMODE_ON, LEDMODE_OFF, LEDMODE_OFF}));
  EXPECT_EQ(alert_speed.load(), 0);

  // Without a speed overlay nothing is switched, but a lost fix has no speed.
  const BBConfig no_overlay = config(2, 0);
  GpsFixState quiet;
  quiet.t_rtcwrite = 1;
  RecordingSinks q;
  evaluate(quiet, good, 1000, no_overlay, q);
  EXPECT_EQ(alert_speed.load(), 18);
  evaluate(quiet, bad, 2000, no_overlay, q);
  gps_no_data(quiet, no_overlay, q);
  EXPECT_EQ(q.enables, std::vector<int>{1});
  EXPECT_EQ(alert_speed.load(), 0);
}

// ---- checksums ----------------------------------------------------------------------

// The block with one character of its RMC sentence changed and the checksum
// left as it was: what one flipped bit on the line delivers.
std::string garbled(const std::string& text, const std::string& from, const std::string& to) {
  const std::size_t rmc_end = text.find('\n');
  const std::size_t at = text.find(from);
  EXPECT_LT(at, rmc_end) << from << " is not in the RMC sentence";
  return text.substr(0, at) + to + text.substr(at + from.size());
}

TEST(NmeaChecksum, TheTwoHexDigitsAreTheXorBetweenDollarAndStar) {
  const std::string good = Nmea{}.text().substr(0, Nmea{}.text().find('\n'));
  const std::string body = good.substr(0, good.size() - 3);
  const struct {
    const char* name;
    std::string sentence;
    NmeaChecksum expected;
  } cases[] = {
      {"as sent", good, NmeaChecksum::Good},
      {"up to the line feed", good + "\n\n$GPGGA,x*00", NmeaChecksum::Good},
      {"lower-case digits", "$GPGSA,A,1,,,,,,,,,,,,,,,*1e", NmeaChecksum::Good},
      {"one character flipped", garbled(good, "150324", "150394"), NmeaChecksum::Bad},
      {"checksum changed", body + "*00", NmeaChecksum::Bad},
      {"one digit only", body + "*6", NmeaChecksum::Bad},
      {"no hex digits", body + "*ZZ", NmeaChecksum::Bad},
      {"text after the checksum", good + "x", NmeaChecksum::Bad},
      {"no checksum at all", good.substr(0, good.size() - 3), NmeaChecksum::None},
      {"not a sentence", "GPRMC,1*00", NmeaChecksum::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nmea_checksum(c.sentence), c.expected) << c.sentence;
  }
}

TEST(NmeaChecksum, OnlyTheSentencesThatDoNotMatchAreHiddenInPlace) {
  const std::string text = Nmea{}.text();
  const std::string gga = text.substr(text.find("$GPGGA"), text.find('\n', text.find("$GPGGA")) - text.find("$GPGGA"));
  const struct {
    const char* name;
    std::string block;
    unsigned hidden;
    std::vector<std::size_t> at;  // where a '$' became '#'
  } cases[] = {
      {"all good", text, 0, {}},
      {"RMC garbled", garbled(text, "150324", "150394"), 1, {0}},
      {"GGA garbled", text.substr(0, text.find("$GPGGA")) + gga.substr(0, 10) + "9" + gga.substr(11) +
                          text.substr(text.find("$GPGGA") + gga.size()),
       1, {text.find("$GPGGA")}},
      // A lost line feed runs two sentences into one line: the first one's
      // text then ends in the second, and no longer matches.
      {"two sentences on one line", gga + gga + "\n\n", 1, {0}},
      {"no checksums", "$GPRMC,1,A\n\n$GPGGA,1,2\n\n", 0, {}},
      {"empty", "", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string b = c.block;
    EXPECT_EQ(nmea_hide_bad_sentences(b.data(), b.size()), c.hidden);
    ASSERT_EQ(b.size(), c.block.size()) << "positions stay";
    std::string expected = c.block;
    for (std::size_t at : c.at) expected[at] = '#';
    EXPECT_EQ(b, expected);
  }
}

TEST(GpsFix, ASentenceWhoseChecksumDoesNotMatchIsNotUsed) {
  const std::string good = Nmea{}.text();
  const std::string rmc = good.substr(0, good.find('\n'));
  const struct {
    const char* name;
    std::string block;
    bool used;
  } cases[] = {
      {"as sent", good, true},
      {"a date of 2094", garbled(good, "150324", "150394"), false},
      {"a speed of 90 knots", garbled(good, ",10.000,", ",90.000,"), false},
      {"status V turned A", garbled(Nmea{.status = "V"}.text(), ",V,", ",A,"), false},
      {"the checksum itself", garbled(good, rmc.substr(rmc.size() - 3), "*00"), false},
      // A receiver that sends no checksums is used as it always was.
      {"no checksums", [] {
         std::string b = Nmea{}.text();
         for (std::size_t star; (star = b.find('*')) != std::string::npos;) b.erase(star, 3);
         return b;
       }(),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    alert_speed = 0;
    GpsFixState st;
    RecordingSinks sinks;
    sinks.clock = 1;  // far off: a usable GPS time would be written
    std::string block = c.block;
    testing::internal::CaptureStdout();
    evaluate(st, block, 5000000, config(0, 0), sinks);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(block, c.block) << "the block itself is left as it came";
    if (c.used) {
      EXPECT_EQ(sinks.leds, std::vector<int>{LEDMODE_ON});
      EXPECT_EQ(sinks.values, std::vector<int>{18});
      EXPECT_EQ(alert_speed.load(), 18);
      ASSERT_EQ(sinks.written.size(), 1u);
      EXPECT_EQ(fields_text(sinks.written[0]), "2024-03-15 12:00:00");
      EXPECT_EQ(out.find("wrong checksum"), std::string::npos) << out;
    } else {
      EXPECT_EQ(sinks.reads, 0);
      EXPECT_TRUE(sinks.writes.empty()) << "the clock is not changed";
      EXPECT_TRUE(sinks.values.empty()) << "no speed";
      EXPECT_EQ(alert_speed.load(), 0) << "no over-speed";
      EXPECT_NE(sinks.leds, std::vector<int>{LEDMODE_ON}) << "no fix";
      EXPECT_NE(out.find("1 NMEA sentence(s) with a wrong checksum left out"), std::string::npos) << out;
    }
  }
  alert_speed = 0;
}

TEST_F(GpsRing, AGarbledBlockIsStoredAsItCame) {
  ScopedTz tz("UTC0");
  const std::string text = garbled(Nmea{}.text(), "150324", "150394");
  insert(text, 1710504000250ull);
  ASSERT_EQ(gps_buf[0].buffer_status, 1);
  const std::string stored = slot_text(0);
  EXPECT_EQ(stored.rfind("[1710504000250]" + text.substr(0, text.find('\n')), 0), 0u) << stored;
  EXPECT_TRUE(sinks.writes.empty());
}

// ---- UTC fields and daylight saving ----------------------------------------------------

// GPS time is UTC: the clock is compared with it and set to it as UTC, in a
// zone with daylight saving too, also in the local hour the spring change
// skips (02:00 to 03:00 local on 2024-03-31 in central Europe).
TEST(GpsFix, UtcFieldsReachTheClockAsTheyAreAcrossDaylightSaving) {
  ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  const struct {
    const char* name;
    const char* time;
    const char* date;
    std::time_t utc;
    const char* fields;
  } cases[] = {
      {"02:30, in the spring gap", "023000.000", "310324", 1711852200, "2024-03-31 02:30:00"},
      {"01:30, before it", "013000.000", "310324", 1711848600, "2024-03-31 01:30:00"},
      {"03:30, after it", "033000.000", "310324", 1711855800, "2024-03-31 03:30:00"},
      {"02:30 on the autumn day", "023000.000", "271024", 1729996200, "2024-10-27 02:30:00"},
      {"winter", "120000.000", "150124", 1705320000, "2024-01-15 12:00:00"},
      {"summer", "120000.000", "010724", 1719835200, "2024-07-01 12:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Nmea n;
    n.time = c.time;
    n.date = c.date;
    const std::uint64_t T = static_cast<std::uint64_t>(c.utc) * 1000 + 500;
    // A battery clock that shows GPS time is left alone...
    {
      GpsFixState st;
      RecordingSinks sinks;
      sinks.clock = static_cast<std::uint32_t>(c.utc);
      std::string block = n.text();
      evaluate(st, block, T, config(0, 0), sinks);
      EXPECT_EQ(sinks.reads, 1);
      EXPECT_TRUE(sinks.writes.empty());
    }
    // ...and one an hour off is set to the GPS fields.
    GpsFixState st;
    RecordingSinks sinks;
    sinks.clock = static_cast<std::uint32_t>(c.utc - 3600);
    std::string block = n.text();
    evaluate(st, block, T, config(0, 0), sinks);
    ASSERT_EQ(sinks.written.size(), 1u);
    EXPECT_EQ(fields_text(sinks.written[0]), c.fields);
  }
  alert_speed = 0;
}

// Away from the gap the clock line logs what it always has: the fields read
// as local time, the true time, the clock, and both zone offsets.
TEST(GpsFix, ClockLineOutsideTheGapIsAsBefore) {
  testing_support::TempBoard board;
  ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  const struct {
    const char* time;
    const char* date;
    std::time_t utc;
    const char* line;
  } cases[] = {
      {"120000.000", "010724", 1719835200, "gps[1719828000][1719835200], rtc[1719831600] : gmtoff [7200][7200]"},
      {"120000.000", "150124", 1705320000, "gps[1705316400][1705320000], rtc[1705316400] : gmtoff [3600][3600]"},
      // Fields read as local time in winter, the block stamped in summer.
      {"013000.000", "310324", 1711848600, "gps[1711845000][1711848600], rtc[1711845000] : gmtoff [7200][3600]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Nmea n;
    n.time = c.time;
    n.date = c.date;
    GpsFixState st;
    RecordingSinks sinks;
    sinks.clock = static_cast<std::uint32_t>(c.utc - 3600);
    std::string block = n.text();
    testing::internal::CaptureStdout();
    evaluate(st, block, static_cast<std::uint64_t>(c.utc) * 1000, config(0, 0), sinks);
    testing::internal::GetCapturedStdout();
    EXPECT_NE(board.all_sd_logs().find(c.line), std::string::npos) << board.all_sd_logs();
  }
  alert_speed = 0;
}

// ---- the simulated receiver's sentences ------------------------------------------------

TEST(SimGps, SentencesCarryChecksumsAndReadBackAsTheScenarioSaid) {
  EXPECT_EQ(sim::nmea_sentence("GPGSA,A,1,,,,,,,,,,,,,,,"), "$GPGSA,A,1,,,,,,,,,,,,,,,*1E");
  for (int kmh : {0, 1, 47, 50, 99, 100, 101, 110, 112, 180, 250}) {
    SCOPED_TRACE(kmh);
    sim::GpsFix f;
    f.utc_ms = 1710504000000ull;
    f.lat = 37.5;
    f.lon = 127.0;
    f.speed_kmh = kmh;
    f.course_deg = 90;
    std::string block = as_port(sim::nmea_sentences(f));
    // Every sentence ends in CR LF, i.e. two line feeds at the port.
    EXPECT_EQ(block.substr(block.size() - 2), "\n\n");
    EXPECT_EQ(isvalid_gps_data(block), 1);
    GpsFixState st;
    RecordingSinks sinks;
    sinks.clock = static_cast<std::uint32_t>(f.utc_ms / 1000);
    evaluate(st, block, 1, config(0, 0), sinks, "Kor");
    EXPECT_EQ(sinks.values, std::vector<int>{kmh});
    EXPECT_EQ(alert_speed.load(), kmh);
    EXPECT_TRUE(sinks.writes.empty()) << "GPS time read back as the second it was sent for";
  }
  sim::GpsFix lost;
  lost.utc_ms = 1710504000000ull;
  lost.valid = false;
  EXPECT_EQ(isvalid_gps_data(as_port(sim::nmea_sentences(lost))), 0);
  alert_speed = 0;
}

TEST(SimGps, AGarbledSecondHasOneCharacterChangedInEverySentence) {
  sim::GpsFix f;
  f.utc_ms = 1710504000000ull;  // 2024-03-15
  f.lat = 37.5;
  f.lon = 127.0;
  f.speed_kmh = 50;
  for (bool valid : {true, false}) {
    SCOPED_TRACE(valid);
    f.valid = valid;
    const std::string clean = sim::nmea_sentences(f);
    const std::string bad = sim::garble_sentences(clean);
    ASSERT_EQ(bad.size(), clean.size());
    std::size_t lines = 0, changed_lines = 0;
    for (std::size_t at = 0; at < clean.size();) {
      const std::size_t end = clean.find("\r\n", at);
      const std::string a = clean.substr(at, end - at), b = bad.substr(at, end - at);
      ++lines;
      std::size_t diffs = 0;
      for (std::size_t i = 0; i < a.size(); ++i) diffs += a[i] != b[i] ? 1 : 0;
      EXPECT_EQ(diffs, 1u) << b;
      changed_lines += diffs == 1 ? 1 : 0;
      EXPECT_EQ(nmea_checksum(a), NmeaChecksum::Good) << a;
      EXPECT_EQ(nmea_checksum(b), NmeaChecksum::Bad) << b;
      at = end + 2;
    }
    EXPECT_EQ(changed_lines, lines);
    // The RMC date reads 2094.
    const std::string rmc = bad.substr(0, bad.find('\r'));
    EXPECT_NE(rmc.find(",150394,"), std::string::npos) << rmc;
  }
}

}  // namespace

// ---- the ring shared with the recording thread --------------------------------------

// The file close writes the slot the receiver may be filling at that very
// moment: it takes the slot's lock. The two threads below share nothing else
// that orders them (relaxed flags only), so without that lock the sanitizer
// build reports the read of the slot as a race.
TEST_F(GpsRing, FileCloseWritesThePendingBlockUnderTheSlotsLock) {
  testing_support::TempBoard board;
  BBFileFormat ff;
  ff.fp_gps = ::open(board.path("/side.gps").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(ff.fp_gps, 0);
  ff.gps_buff_idx = 0;
  ff.gpsLasttimeStamp = 0;

  std::atomic<int> step{0};
  std::thread receiver([&] {
    insert(Nmea{}.text(), 1710504000000ull);
    step.store(1, std::memory_order_relaxed);
    while (step.load(std::memory_order_relaxed) != 2) std::this_thread::yield();
  });
  while (step.load(std::memory_order_relaxed) != 1) std::this_thread::yield();
  EXPECT_EQ(closewritebuf(&ff), 0);
  step.store(2, std::memory_order_relaxed);
  receiver.join();
  ::close(ff.fp_gps);

  // Written, not taken: the next file opens with it too.
  const std::string written = board.read("/side.gps");
  EXPECT_EQ(written, slot_text(0));
  EXPECT_EQ(written.rfind("[1710504000000]$GPRMC,", 0), 0u);
  EXPECT_EQ(gps_buf[0].buffer_status, 1);
}
