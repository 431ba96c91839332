// The recording thread driven pass by pass over a real frame buffer filled
// with synthetic frames, on a manual clock: which files it makes, when, and
// what it does at its end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/globals.h"
#include "core/main_bb.h"
#include "capture/capture.h"
#include "capture/frame_buffer.h"
#include "capture/motion_state.h"
#include "device/voice.h"
#include "gps/gps_ring.h"
#include "gsensor/sen3g_ring.h"
#include "record/mp4_recover.h"
#include "platform/platform.h"
#include "record/recording_file.h"
#include "record/recording_thread.h"
#include "sim/recordings.h"
#include "storage/rec_list.h"
#include "storage/seal.h"
#include "support/recording_checks.h"
#include "support/scripted_clock.h"
#include "support/temp_board.h"
#include "tools/seal_verify.h"

namespace fs = std::filesystem;
using testing_support::check_boundaries;
using testing_support::ClockScope;
using testing_support::local_epoch_ms;
using testing_support::recording_times;
using testing_support::ScriptedClock;
using testing_support::TempBoard;

namespace {

constexpr std::uint64_t kVideoInterval = 33;  // ms, about 30 frames a second
constexpr int kGop = 30;                      // a key frame every second
constexpr unsigned kVideoBytes = 1000;
constexpr unsigned kAudioBytes = 100;
constexpr std::uint64_t kAudioFrame = 128;    // ms: 1024 samples at 8 kHz

struct Rig {
  TempBoard board;
  ScriptedClock clock;
  ClockScope scope;
  QndThreadState st;
  std::uint64_t t0;
  std::uint64_t next_video = 0, next_audio = 0, next_sample = 0, next_gps = 0;
  int video_count = 0;
  unsigned sample_slot = 0, gps_slot = 0;
  bool gps_blocks = false;
  // How long after the moment it begins an audio frame is handed over (the
  // camera's AAC encoder takes its frame and looks ahead).
  std::uint64_t audio_delay = 0;
  // Frames go in as capture stores them (given back when there is no room).
  bool through_capture = false;
  CaptureGap gap;
  // Added to the sound's stamps.
  std::uint64_t audio_offset_ms = 0;

  explicit Rig(std::initializer_list<const char*> config, bool gps = false)
      : clock(local_epoch_ms(2024, 1, 31, 10, 0, 0)), scope(&clock), t0(clock.now_ms() + 5000) {
    closeapp_flag = 0;
    power_status_flag = 0;
    aud_enable = 1;
    Gps_enable = gps ? 1 : 0;
    gps_blocks = gps;
    mod_mode_flag = 0;
    is_quendTestMode = 0;
    {
      std::lock_guard<std::mutex> l(sen_3g_event_mutex);
      sen_3g_event_flag = 0;
    }
    {
      std::lock_guard<std::mutex> l(mod_status_flag_mutex);
      mod_status_flag = 0;
    }
    alert_speed = 0;
    for (auto& s : sen_3g_buf) s = Sen3GBuf{};
    for (auto& g : gps_buf) g = GPSBuf{};
    curr3GBufIdx = 0;
    currGPSBufIdx = 0;
    audio_play_requests_clear();
    std::strcpy(sys_firmware_lang, "Eng");
    sys_firmware_ver = 1.5;

    get_default_config();
    for (const char* line : config) {
      char buf[100];
      std::snprintf(buf, sizeof buf, "%s", line);
      config_elements(buf);
    }
    main_bb.encoder = {};
    main_bb.encoder.width = 320;
    main_bb.encoder.height = 240;
    main_bb.encoder.frame_rate = 30;
    main_bb.encoder.bit_rate = 240;
    bb_ff.~BBFileFormat();
    new (&bb_ff) BBFileFormat();
    qnd_parameter_init(&main_bb, &bb_ff);

    SPSPPS_INFO ps{};
    const std::uint8_t sps[] = {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x01, 0x41, 0xFB};
    const std::uint8_t pps[] = {0x68, 0xCE, 0x3C, 0x80};
    std::memcpy(ps.sps_data, sps, sizeof sps);
    std::memcpy(ps.pps_data, pps, sizeof pps);
    ps.sps_len = sizeof sps;
    ps.pps_len = sizeof pps;
    spspps_info_set(ps);

    // A pool that holds about 15 s of these frames, as the real one does.
    const unsigned bps = 8 * (30 * (kVideoBytes + 16) + 8 * (kAudioBytes + 16));
    EXPECT_EQ(BB_BUFFER_Create(&g_pBufferInst, bps, 15), 0);
    next_video = next_audio = next_sample = next_gps = t0;
    qnd_setup(&bb_ff, st);
  }

  ~Rig() {
    if (bb_ff.curr_fp >= 0) ::close(bb_ff.curr_fp);
    if (bb_ff.fp_3g >= 0) ::close(bb_ff.fp_3g);
    if (bb_ff.fp_gps >= 0) ::close(bb_ff.fp_gps);
    bb_ff.curr_fp = bb_ff.fp_3g = bb_ff.fp_gps = -1;
    ML_MP4_DeleteStreams(&bb_ff);
    BB_BUFFER_Delete(g_pBufferInst);
    g_pBufferInst = nullptr;
    closeapp_flag = 0;
    power_status_flag = 0;
    mod_mode_flag = 0;
    Gps_enable = 0;
  }

  // Time since the first frame, in ms.
  std::uint64_t now_rel() const { return next_video - t0; }

  void put(BB_STREAM_TYPE type, BB_FRAME_TYPE ftype, unsigned size, std::uint64_t ts, std::uint8_t header) {
    std::vector<char> data(size, static_cast<char>(0x5A));
    data[0] = static_cast<char>(header);
    if (through_capture) {
      // As capture stores them: a frame without room is given back.
      capture_store(g_pBufferInst, gap, reinterpret_cast<const std::uint8_t*>(data.data()), size, ts,
                    type == BB_STYPE_VIDEO, ftype == BB_FTYPE_I_FRAME);
      return;
    }
    BB_BUFFER* node = BB_BUFFER_GetFreeNode(g_pBufferInst, size);
    ASSERT_NE(node, nullptr) << "frame buffer full";
    BB_BUFFER_PutNode(g_pBufferInst, node, data.data(), size, ts, type, ftype);
  }

  // Produces everything up to the next video frame: audio, accelerometer
  // and GPS samples that are due, then the video frame.
  void produce_one() {
    const std::uint64_t v = next_video;
    while (next_audio + audio_delay <= v) {
      put(BB_STYPE_AUDIO, BB_FTYPE_NOT_DEFINED, kAudioBytes, next_audio + audio_offset_ms, 0x21);
      next_audio += kAudioFrame;
    }
    while (next_sample <= v) {
      const unsigned s = sample_slot;
      {
        std::lock_guard<std::mutex> l(sen_3g_mutex[s]);
        sen_3g_buf[s].timeStamp = next_sample;
        const std::uint8_t axes[6] = {0xFF, 0xFE, 0x00, 0x10, 0xFF, 0x00};
        std::memcpy(sen_3g_buf[s].axisData, axes, 6);
        sen_3g_buf[s].buffer_status = 1;
      }
      curr3GBufIdx = s;
      sample_slot = (s + 1) % SEN_3G_BUF_COUNT;
      next_sample += 100;
    }
    while (gps_blocks && next_gps <= v) {
      const unsigned g = gps_slot;
      {
        std::lock_guard<std::mutex> l(gps_mutex[g]);
        const int n = std::snprintf(gps_buf[g].axisData, sizeof gps_buf[g].axisData,
                                    "[%llu]$GPRMC,100000.00,A\n\n[%llu]$GPGGA,100000.00\n\n",
                                    static_cast<unsigned long long>(next_gps),
                                    static_cast<unsigned long long>(next_gps));
        gps_buf[g].size = static_cast<std::uint32_t>(n);
        gps_buf[g].timeStamp = next_gps;
        gps_buf[g].buffer_status = 1;
      }
      gps_slot = (g + 1) % GPS_BUF_COUNT;
      currGPSBufIdx = gps_slot;
      // One block a second, arriving with each key frame: at every file end
      // one is pending.
      next_gps += kVideoInterval * kGop;
    }
    const bool key = video_count % kGop == 0;
    put(BB_STYPE_VIDEO, key ? BB_FTYPE_I_FRAME : BB_FTYPE_P_FRAME, kVideoBytes, v, key ? 0x65 : 0x41);
    ++video_count;
    next_video += kVideoInterval;
    if (clock.now_ms() < v) clock.sleep_ms(v - clock.now_ms());
  }

  // Runs passes until the thread has taken every frame there is. False when
  // the thread ended.
  bool drain(QndPass* ended = nullptr) {
    for (int guard = 0; guard < 100000; ++guard) {
      if (closeapp_flag.load() != 0 || power_status_flag.load() != 0) {
        const QndPass how = qnd_loop(&bb_ff, st);
        if (ended) *ended = how;
        qnd_end(&bb_ff, st, how);
        return false;
      }
      const QndPass r = qnd_pass(&bb_ff, st);
      if (r == QndPass::End || r == QndPass::Abort) {
        if (ended) *ended = r;
        qnd_end(&bb_ff, st, r);
        return false;
      }
      if (r == QndPass::Next && st.pBuffer == nullptr) return true;
    }
    ADD_FAILURE() << "the thread never caught up";
    return false;
  }

  // Produces frames for ms of time, the thread keeping up.
  void run_for(std::uint64_t ms) {
    const std::uint64_t until = next_video + ms;
    while (next_video < until) {
      produce_one();
      if (!drain()) return;
    }
  }
  // Produces frames for ms of time without letting the thread run.
  void produce_for(std::uint64_t ms) {
    const std::uint64_t until = next_video + ms;
    while (next_video < until) produce_one();
  }

  void shock() {
    std::lock_guard<std::mutex> l(sen_3g_event_mutex);
    sen_3g_event_flag = 1;
  }
  void motion() {
    std::lock_guard<std::mutex> l(mod_status_flag_mutex);
    mod_status_flag = 1;
  }

  std::vector<sim::Recording> recordings() const {
    return sim::list_recordings(board.path("/mnt/mmc/Torvanix/Record"));
  }
  std::string categories() const {
    std::string s;
    for (const auto& r : recordings()) s.push_back(r.category);
    return s;
  }
  // Seconds after the first frame at which a recording starts (from its name).
  long start_offset_s(const sim::Recording& r) const {
    std::tm tm{};
    ::strptime(r.name.c_str(), "%Y%m%d_%H%M%S", &tm);
    tm.tm_isdst = -1;
    return static_cast<long>(std::mktime(&tm)) - static_cast<long>(t0 / 1000);
  }
  std::string path_of(const sim::Recording& r) const { return board.path("/mnt/mmc/Torvanix/Record/" + r.name); }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : recordings()) out.push_back(path_of(r));
    return out;
  }
  // Audio frames the camera has handed over since the first frame.
  unsigned audio_handed_over() const { return static_cast<unsigned>((next_audio - t0) / kAudioFrame); }
  // Runs frame by frame until the open file waits for its sound at its end.
  void run_into_tail() {
    for (int guard = 0; guard < 10000 && st.tail_until == 0; ++guard) {
      produce_one();
      drain();
    }
    ASSERT_NE(st.tail_until, 0u) << "no file end met";
  }
  bool exists(const std::string& name_ext) const {
    return board.exists("/mnt/mmc/Torvanix/Record/" + name_ext);
  }
  long beeps() const {
    const auto r = audio_play_requests();
    return std::count(r.begin(), r.end(), static_cast<unsigned long>(EVENT_BEEP));
  }
  // The samples of a recording as its recovery records give them.
  ML_MP4_RECOVER_INFO scan(const sim::Recording& r) const {
    ML_MP4_RECOVER_INFO info;
    const int fd = ::open(board.path("/mnt/mmc/Torvanix/Record/" + r.name).c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << r.name;
    if (fd < 0) return info;
    ML_MP4_FD_SOURCE src(fd);
    ML_MP4_RecoverScan(src, &info);
    ::close(fd);
    return info;
  }
  // Ends the thread as a close request does: the open file gets its index.
  void finish() {
    closeapp_flag = CLOSE_NORMAL;
    drain();
    closeapp_flag = 0;
  }
  // Listed names (without folder), oldest first.
  static std::vector<std::string> listed() {
    std::vector<std::string> out;
    for (const auto& p : reclist_paths()) out.push_back(p.substr(p.rfind('/') + 1));
    return out;
  }
};

TEST(RecordingThread, NormalFilesFollowEachOtherAtKeyFrames) {
  Rig rig({"NormalRecordTime=1"});
  rig.run_for(150000);
  const auto recs = rig.recordings();
  ASSERT_EQ(rig.categories(), "NNN");
  EXPECT_TRUE(recs[0].complete);
  EXPECT_TRUE(recs[1].complete);
  EXPECT_FALSE(recs[2].complete);  // still being written
  // Each closes at the first key frame after its minute: one GOP at most.
  for (int i = 0; i < 2; ++i) {
    EXPECT_GE(recs[i].duration_s, 60.0 - 0.034) << recs[i].name;
    EXPECT_LE(recs[i].duration_s, 61.0 + 0.034) << recs[i].name;
  }
  EXPECT_EQ(rig.start_offset_s(recs[0]), 0);
  EXPECT_NEAR(rig.start_offset_s(recs[1]), 61, 1);
  EXPECT_TRUE(rig.exists(recs[0].name.substr(0, 17) + ".3gf"));
  EXPECT_FALSE(rig.exists(recs[0].name.substr(0, 17) + ".gps"));  // no GPS module
}

TEST(RecordingThread, ShockInANormalFile) {
  const struct {
    std::uint64_t at_ms;
    const char* files;     // categories, oldest first
    bool normal_removed;  // the normal file was covered by the event history
  } cases[] = {
      {30000, "NEN", false},
      {3000, "EN", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at_ms);
    Rig rig({"NormalRecordTime=1", "EventRecordTime=1"});
    rig.run_for(c.at_ms);
    const std::string first_normal = rig.recordings().at(0).name.substr(0, 17);
    rig.shock();
    rig.run_for(70000);
    EXPECT_EQ(rig.categories(), c.files);
    EXPECT_EQ(rig.exists(first_normal + ".mp4"), !c.normal_removed);
    EXPECT_EQ(rig.exists(first_normal + ".3gf"), !c.normal_removed);
    const auto recs = rig.recordings();
    const auto e = std::find_if(recs.begin(), recs.end(), [](const sim::Recording& r) { return r.category == 'E'; });
    ASSERT_NE(e, recs.end());
    EXPECT_TRUE(e->complete);
    // The event file starts at the newest key frame at least 5 s older than
    // the newest one, or at the oldest one when there is less history.
    const std::uint64_t gop = kVideoInterval * kGop;
    const std::uint64_t newest_key = (c.at_ms - kVideoInterval) / gop * gop;
    const std::uint64_t start = newest_key >= 5000 ? (newest_key - 5000) / gop * gop : 0;
    const long expected = static_cast<long>(start / 1000);
    EXPECT_NEAR(rig.start_offset_s(*e), expected, 1);
    EXPECT_GE(e->duration_s, 60.0 - 0.034);
    EXPECT_LE(e->duration_s, 61.0 + 0.034);
  }
}

TEST(RecordingThread, ShockNearTheEndOfAnEventFile) {
  const struct {
    std::uint64_t before_end_ms;
    const char* files;
    long beeps;
  } cases[] = {
      {20000, "NEN", 1},  // absorbed: only the first shock's beep
      {5000, "NEEN", 2},  // beep, and a second event file right after the first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before_end_ms);
    Rig rig({"NormalRecordTime=1", "EventRecordTime=1", "EVENTSTARTVOICE=1"});
    rig.run_for(30000);
    rig.shock();
    rig.run_for(2000);
    ASSERT_EQ(rig.st.start_rec_flag, 0);
    const std::uint64_t end = bb_ff.curr_file_end_time;
    ASSERT_GT(end, 0u);
    rig.run_for(end - c.before_end_ms - rig.next_video);
    rig.shock();
    rig.run_for(c.before_end_ms + 75000);
    EXPECT_EQ(rig.categories().substr(0, std::string(c.files).size()), c.files);
    EXPECT_EQ(rig.beeps(), c.beeps);
  }
}

TEST(RecordingThread, EventStartIsReservedWhileTheThreadLags) {
  Rig rig({"NormalRecordTime=1", "EventRecordTime=1"});
  rig.run_for(2000);
  rig.produce_for(12000);  // the thread falls 12 s behind
  rig.shock();
  ASSERT_EQ(qnd_pass(&bb_ff, rig.st), QndPass::Next);
  EXPECT_EQ(rig.st.bPreviousRecord, 0);
  const std::uint64_t reserved = rig.st.ulReservRecordTimestamp;
  ASSERT_GT(reserved, rig.st.prev_frame_timestamp);
  // The shock is still being felt when the thread gets there.
  for (int guard = 0; guard < 5000 && rig.st.bPreviousRecord == 0; ++guard) {
    rig.shock();
    if (qnd_pass(&bb_ff, rig.st) == QndPass::End) break;
  }
  ASSERT_EQ(rig.st.bPreviousRecord, 1);
  EXPECT_EQ(rig.st.ulPreviousRecordTimestamp, reserved);  // the next lookup jumps back there
  {
    std::lock_guard<std::mutex> l(sen_3g_event_mutex);
    sen_3g_event_flag = 0;
  }
  rig.drain();
  rig.run_for(70000);
  const auto recs = rig.recordings();
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(recs[1].category, 'E');
  EXPECT_NEAR(rig.start_offset_s(recs[1]), static_cast<long>((reserved - rig.t0) / 1000), 1);
}

TEST(RecordingThread, ParkingModeRecordsOnlyEvents) {
  Rig rig({"NormalRecordTime=1", "EventRecordTime=1"});
  rig.run_for(10000);
  mod_mode_flag = 1;
  rig.run_for(20000);
  EXPECT_EQ(rig.categories(), "N");  // the normal file was closed
  EXPECT_TRUE(rig.recordings()[0].complete);
  rig.motion();
  rig.run_for(70000);
  EXPECT_EQ(rig.categories(), "NP");
  const auto recs = rig.recordings();
  EXPECT_TRUE(recs[1].complete);
  EXPECT_NEAR(recs[1].duration_s, 60.5, 0.6);
  // A shock in parking mode gives an event file.
  rig.shock();
  rig.run_for(5000);
  EXPECT_EQ(rig.categories(), "NPE");
}

TEST(RecordingThread, OverSpeedGivesAnEventFileAndBeepsAtMostOnceASecond) {
  {
    Rig rig({"NormalRecordTime=1", "EventRecordTime=1", "SpeedAlert=0", "kmLimit=100", "SPEEDALERTVOICE=1"},
            /*gps=*/true);
    rig.run_for(20000);
    alert_speed = 101;
    rig.run_for(8000);
    alert_speed = 80;
    rig.run_for(62000);
    EXPECT_EQ(rig.categories().substr(0, 2), "NE");
    EXPECT_GE(rig.beeps(), 1);
    EXPECT_LE(rig.beeps(), 9);  // 8 s of over-speed: one a second at most
  }
  // At the limit is not over it.
  Rig at_limit({"NormalRecordTime=1", "SpeedAlert=0", "kmLimit=100"}, true);
  at_limit.run_for(10000);
  alert_speed = 100;
  at_limit.run_for(10000);
  EXPECT_EQ(at_limit.categories(), "N");
}

// A shock in the first second of recording, before the receiver has stored
// a single block: the GPS ring holds nothing at or after the event start.
// The blocks that come later still go into the side files and still count
// for the speed alert, for the rest of the drive.
TEST(RecordingThread, ShockBeforeTheFirstGpsBlockLeavesGpsWorking) {
  Rig rig({"NormalRecordTime=1", "EventRecordTime=1", "SpeedAlert=0", "kmLimit=100", "SPEEDALERTVOICE=1"},
          /*gps=*/true);
  rig.gps_blocks = false;  // the receiver is not talking yet
  rig.run_for(300);
  rig.shock();
  rig.run_for(3000);
  ASSERT_EQ(rig.categories(), "E") << "the event covers the normal file begun 0.3 s before";
  const std::string event = rig.recordings().at(0).name.substr(0, 17);
  EXPECT_EQ(bb_ff.gpsLasttimeStamp, 0u);

  rig.gps_blocks = true;
  rig.next_gps = rig.next_video;
  rig.run_for(5000);
  EXPECT_GE(bb_ff.gpsLasttimeStamp, rig.next_gps - 2 * kVideoInterval * kGop) << "blocks are taken as they come";
  // Over the limit: beeps while the event file runs, a second event file
  // once it has ended.
  const long beeps = rig.beeps();
  alert_speed = 101;
  rig.run_for(60000);
  EXPECT_GT(rig.beeps(), beeps);
  EXPECT_EQ(rig.categories().substr(0, 2), "EE");
  const std::string gps = rig.board.read("/mnt/mmc/Torvanix/Record/" + event + ".gps");
  EXPECT_NE(gps.find("$GPRMC"), std::string::npos) << "the event's .gps file holds the blocks of its time";
  alert_speed = 0;
}

TEST(RecordingThread, FormatRequestClosesTheFileWithItsIndex) {
  Rig rig({"NormalRecordTime=1"});
  rig.run_for(10000);
  closeapp_flag = CLOSE_SDFORMAT;
  QndPass how = QndPass::Next;
  EXPECT_FALSE(rig.drain(&how));
  EXPECT_EQ(how, QndPass::End);
  EXPECT_EQ(closeapp_flag.load(), CLOSE_SDFORMAT2);
  const auto recs = rig.recordings();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0].complete);
  // 10 s recorded; the file lasts until its last AAC frame ends, up to one
  // frame (128 ms) after that.
  EXPECT_GE(recs[0].duration_s, 10.0 - 0.1);
  EXPECT_LE(recs[0].duration_s, 10.0 + 0.128 + 0.1);
}

TEST(RecordingThread, FailingCardEndsWithoutTouchingFiles) {
  Rig rig({"NormalRecordTime=1"});
  rig.run_for(10000);
  const auto before = rig.recordings();
  ASSERT_EQ(before.size(), 1u);
  const std::string mp4 = rig.board.path("/mnt/mmc/Torvanix/Record/" + before[0].name);
  const auto size = fs::file_size(mp4);
  closeapp_flag = CLOSE_CHECKSD;
  rig.produce_one();
  EXPECT_FALSE(rig.drain());
  EXPECT_EQ(closeapp_flag.load(), CLOSE_CHECKSD);
  EXPECT_EQ(fs::file_size(mp4), size);
  EXPECT_FALSE(rig.recordings()[0].complete);
  EXPECT_NE(rig.board.all_nand_logs().find("EOUT3-8[3]"), std::string::npos);
  EXPECT_EQ(rig.board.all_sd_logs().find("REC END PROC"), std::string::npos);
}

TEST(RecordingThread, PowerLossClosesTheFileAndRaisesTheCloseReason) {
  Rig rig({"NormalRecordTime=1"});
  rig.run_for(10000);
  power_status_flag = 1;
  EXPECT_FALSE(rig.drain());
  EXPECT_EQ(closeapp_flag.load(), CLOSE_NORMAL);
  EXPECT_TRUE(rig.recordings().at(0).complete);
}

// FileFormat=1 only asks the camera for "MPEG4"; what arrives is H.264 and
// goes into an .mp4 like any other: every file gets its index, the writer
// starts each file afresh (past the 190 s the tables hold), and the files
// are listed, and removed, under the name they were made with.
TEST(RecordingThread, FileFormatOneStillRecordsCompleteMp4Files) {
  Rig rig({"NormalRecordTime=1", "EventRecordTime=1", "FileFormat=1"});
  reclist_reset();
  rig.run_for(250000);
  const auto recs = rig.recordings();
  ASSERT_EQ(rig.categories(), "NNNNN");  // 61 s each: no empty files in between
  for (std::size_t i = 0; i + 1 < recs.size(); ++i) {
    SCOPED_TRACE(recs[i].name);
    EXPECT_TRUE(recs[i].complete);
    EXPECT_GE(recs[i].duration_s, 60.0 - 0.034);
    const ML_MP4_RECOVER_INFO info = rig.scan(recs[i]);
    EXPECT_EQ(info.state, Mp4FileState::Complete);
    ASSERT_FALSE(info.samples.empty());
    EXPECT_EQ(info.samples.front().uwKind, ML_MP4_KIND_VIDEO);
    EXPECT_EQ(info.samples.front().bIFrame, 1);
    EXPECT_EQ(info.samples.front().unTime, 0u);
  }
  const auto names = Rig::listed();
  EXPECT_NE(std::find(names.begin(), names.end(), recs[0].name), names.end());
  for (const auto& n : names) EXPECT_EQ(n.find(".avi"), std::string::npos) << n;

  // A shock three seconds into a file: the event file covers it, and it goes,
  // from the card and from the lists.
  const std::string covered = recs.back().name;
  for (int guard = 0; guard < 700 && rig.recordings().back().name == covered; ++guard) rig.run_for(100);
  const std::string begun = rig.recordings().back().name;
  ASSERT_NE(begun, covered);
  rig.run_for(3000);
  rig.shock();
  rig.run_for(2000);
  EXPECT_FALSE(rig.exists(begun));
  const auto after = Rig::listed();
  EXPECT_EQ(std::find(after.begin(), after.end(), begun), after.end());
  EXPECT_EQ(std::find(after.begin(), after.end(), begun.substr(0, 17) + ".3gf"), after.end());
  reclist_reset();
}

// A file that cannot take its first sample means the writer still holds an
// earlier file's state: it is reset once, logged, and the file records on.
TEST(RecordingThread, AWriterStateLeftOverIsResetAtTheNextFile) {
  Rig rig({"NormalRecordTime=1"});
  rig.run_for(10000);
  mod_mode_flag = 1;  // parking: the normal file is closed
  rig.run_for(3000);
  ASSERT_EQ(bb_ff.curr_fp, -1);
  // What a close that skipped the rewind leaves behind: tables that say
  // they are full and a header that says it was written.
  bb_ff.pVideoTrak->unSampleNumber = bb_ff.pVideoTrak->unCapacity;
  bb_ff.bFirstIFrame = 1;
  mod_mode_flag = 0;
  rig.run_for(20000);
  rig.finish();
  const auto recs = rig.recordings();
  ASSERT_EQ(rig.categories(), "NN");
  EXPECT_TRUE(recs[1].complete);
  EXPECT_NEAR(recs[1].duration_s, 20.0, 1.1);
  const ML_MP4_RECOVER_INFO info = rig.scan(recs[1]);
  EXPECT_EQ(info.state, Mp4FileState::Complete);
  EXPECT_GE(info.video_samples, 19u * kGop);
  const std::string nand = rig.board.all_nand_logs();
  const auto at = nand.find("writer state of an earlier file");
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(nand.find("writer state of an earlier file", at + 1), std::string::npos);
}

// Tables that run low start the next file at a key frame: every frame ends
// up in a file, each file starts with a key frame, and none is cut short by
// full tables.
TEST(RecordingThread, NearlyFullTablesStartTheNextFileAtAKeyFrame) {
  for (const std::uint64_t delay : {0u, 400u}) {
    SCOPED_TRACE(delay);
    Rig rig({"NormalRecordTime=1"});
    rig.audio_delay = delay;
    // Tables for 4 s of frames (128 video, 40 audio samples).
    bb_ff.unMaxRecordTime = 4;
    ASSERT_EQ(0, ML_MP4_SetStream(&bb_ff, VIDEO_STREAM, PM_CODEC_TYPE_H264, 320, 240, 0, 0, 0, 66, 1, 0, 30));
    ASSERT_EQ(0, ML_MP4_SetStream(&bb_ff, AUDIO_STREAM, PM_CODEC_TYPE_AAC, 0, 0, 8000, 1, 16, 66, 1, 0, 30));
    rig.run_for(20000);
    rig.finish();
    const auto recs = rig.recordings();
    ASSERT_GE(recs.size(), 5u);
    unsigned video = 0, audio = 0;
    for (const auto& r : recs) {
      SCOPED_TRACE(r.name);
      EXPECT_TRUE(r.complete);
      const ML_MP4_RECOVER_INFO info = rig.scan(r);
      ASSERT_FALSE(info.samples.empty());
      EXPECT_EQ(info.samples.front().bIFrame, 1);
      video += info.video_samples;
      audio += info.audio_samples;
    }
    EXPECT_EQ(video, static_cast<unsigned>(rig.video_count));
    // Audio frames before the first key frame of the first file are dropped
    // by rule; after it none is lost, and none is in two files.
    EXPECT_GE(audio + 1, rig.audio_handed_over());
    EXPECT_LE(audio, rig.audio_handed_over());
    check_boundaries(rig.paths(), kAudioFrame, kVideoInterval);
    EXPECT_EQ(rig.board.all_sd_logs().find("closed early"), std::string::npos);
  }
}

// The camera hands each AAC frame over 0.3 to 0.5 s after the moment it
// begins, behind the video of that moment; a file ends at the key frame
// that opens the next. The sound of its last moments still goes into it:
// every audio frame is in exactly one file, in stamp order, and the files
// meet without a gap in either stream, however late (within reason) the
// sound comes.
TEST(RecordingThread, ConsecutiveFilesLoseNoSoundAtTheirBoundaries) {
  for (const std::uint64_t delay : {0u, 384u, 640u}) {
    SCOPED_TRACE(delay);
    Rig rig({"NormalRecordTime=1"});
    rig.audio_delay = delay;
    rig.run_for(190000);
    rig.finish();
    ASSERT_EQ(rig.categories(), "NNNN");
    unsigned video = 0, audio = 0;
    for (const auto& r : rig.recordings()) {
      EXPECT_TRUE(r.complete) << r.name;
      const ML_MP4_RECOVER_INFO info = rig.scan(r);
      video += info.video_samples;
      audio += info.audio_samples;
    }
    check_boundaries(rig.paths(), kAudioFrame, kVideoInterval);
    EXPECT_EQ(video, static_cast<unsigned>(rig.video_count));
    // Without a delay the audio frame of the first key frame's moment comes
    // before it, when no file is open yet.
    EXPECT_EQ(audio + (delay == 0 ? 1 : 0), rig.audio_handed_over());
    // The second file starts with the key frame after the first file's
    // minute, as before.
    EXPECT_NEAR(rig.start_offset_s(rig.recordings()[1]), 61, 1);
  }
}

// A camera whose sound has stopped costs a file boundary a second of
// waiting for it, no more, and a recording without sound none (the file
// ends at the key frame as it always did): either way the next file begins
// at that key frame and no video is lost.
TEST(RecordingThread, AFileEndWaitsForMissingSoundNoLongerThanASecond) {
  constexpr std::uint64_t kNever = ~0ULL / 2;
  for (const bool recorded : {true, false}) {
    SCOPED_TRACE(recorded);
    Rig rig({"NormalRecordTime=1"});
    rig.audio_delay = 400;
    if (!recorded) {
      ML_MP4_DeleteStreams(&bb_ff);
      aud_enable = 0;
      qnd_setup(&bb_ff, rig.st);
      rig.next_audio = kNever;
    }
    rig.run_for(55000);
    rig.next_audio = kNever;
    const std::uint64_t first_start = bb_ff.video_start_time;
    for (int guard = 0; guard < 1000 && bb_ff.video_start_time == first_start; ++guard) {
      rig.produce_one();
      rig.drain();
    }
    ASSERT_NE(bb_ff.video_start_time, first_start);
    // The newest frame when the next file opened, behind its key frame.
    const std::uint64_t waited = rig.next_video - kVideoInterval - bb_ff.video_start_time;
    if (recorded) {
      EXPECT_GE(waited, 1000 - kVideoInterval);
      EXPECT_LE(waited, 1000 + kVideoInterval);
    } else {
      EXPECT_EQ(waited, 0u);
    }
    rig.run_for(3000);
    rig.finish();
    ASSERT_EQ(rig.categories(), "NN");
    const auto a = recording_times(rig.paths()[0]), b = recording_times(rig.paths()[1]);
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_EQ(b.video.front() - a.video.back(), kVideoInterval);
    EXPECT_EQ(a.video.size() + b.video.size(), static_cast<size_t>(rig.video_count));
    aud_enable = 1;
  }
}

// However the recording ends, its last file takes the sound of its last
// moments that is already in the frame buffer, without waiting for more:
// here the thread has fallen 2 s behind, and the file gets the audio stamped
// before the first video frame it did not take (and no more video).
TEST(RecordingThread, TheLastFileTakesItsSoundAlreadyBuffered) {
  enum class End { CloseReason, PowerLoss, Parking };
  for (const End end : {End::CloseReason, End::PowerLoss, End::Parking}) {
    SCOPED_TRACE(static_cast<int>(end));
    Rig rig({"NormalRecordTime=1"});
    rig.audio_delay = 400;
    rig.run_for(10000);
    const std::uint64_t last_video = rig.next_video - kVideoInterval;  // the newest frame the thread took
    rig.produce_for(2000);
    switch (end) {
      case End::CloseReason: closeapp_flag = CLOSE_NORMAL; break;
      case End::PowerLoss: power_status_flag = 1; break;
      case End::Parking: mod_mode_flag = 1; break;
    }
    rig.drain();
    if (end == End::Parking) rig.finish();
    const auto recs = rig.recordings();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_TRUE(recs[0].complete);
    const auto t = recording_times(rig.path_of(recs[0]));
    ASSERT_TRUE(t.ok);
    ASSERT_FALSE(t.audio.empty());
    EXPECT_EQ(t.video.size(), static_cast<size_t>((last_video - rig.t0) / kVideoInterval + 1));
    EXPECT_EQ(t.video.back() - t.video.front(), last_video - rig.t0);
    // Audio from the first frame on, up to the one that began before the
    // next video frame.
    const std::uint64_t next_video = last_video + kVideoInterval - rig.t0;
    EXPECT_EQ(t.audio.size(), static_cast<size_t>((next_video + kAudioFrame - 1) / kAudioFrame));
    EXPECT_LT(t.audio.back() - t.video.front(), next_video);
    EXPECT_GE(t.audio.back() - t.video.front() + kAudioFrame, next_video);
  }
}

// The recording ends while a file is waiting for its sound at its end: no
// file follows, so the file keeps the video it read over while it waited,
// and all the sound up to there.
TEST(RecordingThread, ARecordingEndingWhileAFileWaitsForItsSoundKeepsEverything) {
  for (const bool power_loss : {false, true}) {
    SCOPED_TRACE(power_loss);
    Rig rig({"NormalRecordTime=1"});
    rig.audio_delay = 400;
    rig.run_into_tail();
    for (int i = 0; i < 4; ++i) {
      rig.produce_one();
      rig.drain();
    }
    ASSERT_NE(rig.st.tail_until, 0u);
    if (power_loss) {
      power_status_flag = 1;
    } else {
      closeapp_flag = CLOSE_NORMAL;
    }
    rig.drain();
    ASSERT_EQ(rig.categories(), "N");
    const auto recs = rig.recordings();
    EXPECT_TRUE(recs[0].complete);
    const auto t = recording_times(rig.path_of(recs[0]));
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.video.size(), static_cast<size_t>(rig.video_count));
    EXPECT_EQ(t.audio.size(), rig.audio_handed_over());
    for (size_t i = 1; i < t.video.size(); ++i) ASSERT_EQ(t.video[i] - t.video[i - 1], kVideoInterval) << i;
    for (size_t i = 1; i < t.audio.size(); ++i) ASSERT_EQ(t.audio[i] - t.audio[i - 1], kAudioFrame) << i;
  }
}

// The card holds the thread while a file waits for its sound, and capture,
// going on, evicts the key frame that was to open the next file. The video
// from there to the next key frame is lost with it (it cannot be decoded
// without it); the sound is not: it stays with the file until the next key
// frame, which opens the next file.
TEST(RecordingThread, AKeyFrameEvictedWhileAFileWaitsForItsSoundCostsNoSound) {
  Rig rig({"NormalRecordTime=1"});
  rig.audio_delay = 400;
  rig.run_into_tail();
  for (int i = 0; i < 3; ++i) {
    rig.produce_one();
    rig.drain();
  }
  const BB_BUFFER* key = rig.st.tail_key;
  ASSERT_NE(key, nullptr);
  const std::uint64_t key_seq = rig.st.tail_key_seq;
  for (int guard = 0; guard < 1000 && key->bOnFrameList && key->ulSequence == key_seq; ++guard) rig.produce_one();
  ASSERT_FALSE(key->bOnFrameList && key->ulSequence == key_seq);
  rig.drain();
  rig.run_for(5000);
  rig.finish();
  ASSERT_EQ(rig.categories(), "NN");
  const auto recs = rig.recordings();
  EXPECT_TRUE(recs[0].complete);
  EXPECT_TRUE(recs[1].complete);
  EXPECT_EQ(rig.scan(recs[1]).samples.front().bIFrame, 1);
  // Video: one key-frame interval missing; audio: nothing.
  check_boundaries(rig.paths(), kAudioFrame, kVideoInterval * (kGop + 1));
  unsigned audio = 0;
  for (const auto& r : recs) audio += rig.scan(r).audio_samples;
  EXPECT_EQ(audio, rig.audio_handed_over());
  EXPECT_NE(rig.board.all_sd_logs().find("key frame evicted"), std::string::npos);
}

// A file ends at the first key frame after its end by the pictures' stamps:
// sound stamped far later (a camera whose sound clock ran off) does not cut
// the recording into one-second files.
TEST(RecordingThread, FilesEndByThePicturesStamps) {
  Rig rig({"NormalRecordTime=1"});
  rig.audio_offset_ms = 20 * 60000;
  rig.run_for(150000);
  const auto recs = rig.recordings();
  ASSERT_EQ(rig.categories(), "NNN");
  EXPECT_NEAR(rig.start_offset_s(recs[1]), 61, 1);
  EXPECT_NEAR(rig.start_offset_s(recs[2]), 121, 1);
}

// The recording thread sits in a card write for 25 s, longer than the frame
// buffer holds: capture gives frames back until a key frame finds room. The
// file ends with the footage it holds, and the recording goes on in the next
// file from that key frame: no file holds the gap, every file starts at a key
// frame, and nothing stored is lost.
TEST(RecordingThread, AGapInTheFramesEndsTheFileAndTheRecordingGoesOn) {
  Rig rig({"NormalRecordTime=1"});
  rig.through_capture = true;
  const std::uint64_t given_back_before = capture_stats().video_given_back;
  rig.run_for(20000);
  rig.produce_for(25000);  // the thread stalls
  ASSERT_TRUE(rig.gap.open);
  const std::uint64_t stalled_until = rig.next_video;
  rig.run_for(70000);
  rig.finish();
  ASSERT_FALSE(rig.gap.open);
  const auto recs = rig.recordings();
  ASSERT_EQ(rig.categories(), "NNN");
  unsigned video = 0;
  for (const auto& r : recs) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(r.complete);
    const ML_MP4_RECOVER_INFO info = rig.scan(r);
    ASSERT_FALSE(info.samples.empty());
    EXPECT_EQ(info.samples.front().bIFrame, 1);
    // No stretch of the file without pictures (the gap was 10 s).
    std::uint32_t last = 0;
    for (const auto& smp : info.samples) {
      if (smp.uwKind != ML_MP4_KIND_VIDEO) continue;
      EXPECT_LE(smp.unTime - last, 2 * kVideoInterval) << smp.unTime;
      last = smp.unTime;
    }
    video += info.video_samples;
  }
  // The first file: 20 s before the stall and the buffer's 15 s.
  EXPECT_NEAR(recs[0].duration_s, 35.0, 1.5);
  // The next one starts at the first key frame after the stall, within a
  // key-frame interval.
  const long resumed = rig.start_offset_s(recs[1]);
  EXPECT_GE(resumed, static_cast<long>((stalled_until - rig.t0) / 1000) - 1);
  EXPECT_LE(resumed, static_cast<long>((stalled_until - rig.t0) / 1000) + 2);
  EXPECT_GE(recs[1].duration_s, 60.0 - 0.034);
  // Every picture that was not given back went into a file.
  const std::uint64_t given_back = capture_stats().video_given_back - given_back_before;
  EXPECT_GT(given_back, 0u);
  EXPECT_EQ(video, rig.video_count - given_back);
  EXPECT_NE(rig.board.all_sd_logs().find("frame buffer full for "), std::string::npos);
  EXPECT_EQ(closeapp_flag.load(), 0u);
}

// A dip shorter than the thread's stall: by the time the thread looks again
// the power flag is clear, but main has asked it to close. It ends on the
// request alone, with the file closed, indexed and synced, and says so.
TEST(RecordingThread, CloseRequestEndsTheThreadWhateverThePowerFlagSays) {
  qnd_handoff_reset();
  Rig rig({"NormalRecordTime=1"});
  rig.run_for(10000);
  qnd_close_request();
  platform::trace_clear();
  rig.produce_one();
  QndPass how = QndPass::Next;
  EXPECT_FALSE(rig.drain(&how));
  EXPECT_EQ(how, QndPass::End);
  EXPECT_TRUE(qnd_closed());
  EXPECT_EQ(closeapp_flag.load(), CLOSE_NORMAL);
  const auto recs = rig.recordings();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0].complete);
  // Synced after the index was written, before the word to main.
  const auto trace = platform::trace_snapshot();
  EXPECT_NE(std::find(trace.begin(), trace.end(), "sync"), trace.end());
  qnd_handoff_reset();
}

// With nothing to record the thread waits for the next frame instead of
// looking again every millisecond: a wake that came before its wait (a
// frame stored between its look and its wait) ends the wait at once, and
// without one a quiet second costs only a handful of passes.
TEST(RecordingThread, WithoutFramesTheThreadWaitsForTheNext) {
  Rig rig({"NormalRecordTime=1"});
  rig.run_for(3000);
  while (recording_wait_ms(0)) {
  }
  std::vector<std::uint64_t> sleeps;
  std::uint64_t last = rig.clock.slept_ms();
  rig.clock.on_sleep([&](std::uint64_t slept) {
    sleeps.push_back(slept - last);
    last = slept;
  });

  recording_wake();
  EXPECT_EQ(qnd_pass(&bb_ff, rig.st), QndPass::Next);
  EXPECT_EQ(rig.st.pBuffer, nullptr);
  EXPECT_TRUE(sleeps.empty()) << "slept " << sleeps.front() << " ms although woken";

  const std::uint64_t start = rig.clock.now_ms();
  int passes = 0;
  while (rig.clock.now_ms() - start < 1000) {
    ASSERT_EQ(qnd_pass(&bb_ff, rig.st), QndPass::Next);
    ++passes;
  }
  EXPECT_LE(passes, 20);
  rig.clock.on_sleep(nullptr);

  // The frames that come afterwards are taken as before, up to the newest.
  rig.run_for(3000);
  EXPECT_EQ(rig.st.prev_frame_timestamp, rig.next_video - kVideoInterval);
  EXPECT_NE(bb_ff.curr_fp, -1);
}

// The close request (main, after a power loss) wakes a thread that waits
// for a frame: it does not wait out its bound first.
TEST(RecordingThread, CloseRequestWakesTheWaitingThread) {
  qnd_handoff_reset();
  while (recording_wait_ms(0)) {
  }
  qnd_close_request();
  EXPECT_TRUE(recording_wait_ms(0));
  qnd_handoff_reset();
}

// .3gf: 10-byte records, the first at offset 0, one per new sample.
TEST(SideFiles, AccelerometerRecords) {
  Rig rig({"NormalRecordTime=1"});
  rig.run_for(65000);
  const auto recs = rig.recordings();
  ASSERT_GE(recs.size(), 2u);
  const std::string data = rig.board.read("/mnt/mmc/Torvanix/Record/" + recs[0].name.substr(0, 17) + ".3gf");
  ASSERT_EQ(data.size() % 10, 0u);
  ASSERT_GE(data.size() / 10, 590u);  // ten a second for a minute
  auto be32 = [&](size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
  };
  EXPECT_EQ(be32(0), 0u);
  for (size_t i = 1; i < data.size() / 10; ++i) EXPECT_EQ(be32(i * 10) - be32((i - 1) * 10), 100u) << i;
  EXPECT_EQ(data.substr(4, 6), std::string("\xFF\xFE\x00\x10\xFF\x00", 6));
  // A sample that is not newer than the last one written is not written.
  const unsigned s = bb_ff.sen3g_buff_idx;
  const std::uint32_t pending = write3gbuf_idx;
  {
    std::lock_guard<std::mutex> l(sen_3g_mutex[s]);
    sen_3g_buf[s].timeStamp = bb_ff.sen3gLasttimeStamp;
    sen_3g_buf[s].buffer_status = 1;
  }
  rig.next_sample = rig.next_video + 60000;  // no new samples meanwhile
  rig.run_for(500);
  EXPECT_EQ(bb_ff.sen3g_buff_idx, s);
  EXPECT_EQ(sen_3g_buf[s].buffer_status, 1);
  EXPECT_EQ(write3gbuf_idx, pending);
}

// Samples the monitor took before a file began (the first file after start-up
// finds seconds of them in the ring) are not written into it: its first
// record, offset 0, is a sample of its first moment, so that the records
// line up with the video.
TEST(SideFiles, AccelerometerRecordsBeginWithTheirFile) {
  Rig rig({"NormalRecordTime=1"});
  rig.next_sample = rig.t0 - 3000;
  rig.run_for(65000);
  const auto recs = rig.recordings();
  ASSERT_GE(recs.size(), 2u);
  ASSERT_TRUE(recs[0].complete);
  const std::string data = rig.board.read("/mnt/mmc/Torvanix/Record/" + recs[0].name.substr(0, 17) + ".3gf");
  const double records = static_cast<double>(data.size() / 10);
  EXPECT_NEAR(records, recs[0].duration_s * 10, 2) << recs[0].duration_s;
}

// .gps: tagged blocks; the block pending at a file's close opens the next.
TEST(SideFiles, GpsBlocksAndTheBlockSharedByConsecutiveFiles) {
  Rig rig({"NormalRecordTime=1"}, /*gps=*/true);
  rig.run_for(125000);
  const auto recs = rig.recordings();
  ASSERT_GE(recs.size(), 2u);
  const std::string first = rig.board.read("/mnt/mmc/Torvanix/Record/" + recs[0].name.substr(0, 17) + ".gps");
  const std::string second = rig.board.read("/mnt/mmc/Torvanix/Record/" + recs[1].name.substr(0, 17) + ".gps");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(first.front(), '[');
  // Every sentence carries its block's tag.
  const std::string tag = first.substr(0, first.find(']') + 1);
  EXPECT_EQ(first.find(tag + "$GPGGA"), first.find(tag + "$GPRMC") + (first.find("\n\n") + 2));
  // The last block of the first file is the first block of the second.
  const std::string last_block = first.substr(first.rfind("$GPRMC") - tag.size());
  EXPECT_EQ(second.substr(0, last_block.size()), last_block);
}

}  // namespace

// Every recording the thread closes carries its seal, which dashcam-verify
// finds true; the normal file an event covers whole is removed by the camera
// from the middle of the day and said so, so that only what someone else
// does afterwards counts: one byte changed in each kind of file, and one
// recording removed from the middle, are each found and named.
TEST(RecordingThread, SealedRecordingsVerifyAndEachChangeAfterwardsIsFound) {
  seal_reset_for_tests();
  Rig rig({"NormalRecordTime=1", "EventRecordTime=1"}, true);
  ASSERT_TRUE(seal_start(true));
  rig.run_for(63000);       // N1 closed at its minute, N2 begun
  rig.shock();              // 3 s into N2: the event file covers it whole
  rig.run_for(62000);
  rig.finish();
  seal_reset_for_tests();
  ASSERT_EQ(rig.categories(), "NEN");
  const auto recs = rig.recordings();
  const std::string card = rig.board.path("/mnt/mmc");

  VerifyResult r;
  std::string error;
  ASSERT_TRUE(verify_recordings(card, VerifyOptions{}, &r, &error)) << error;
  SCOPED_TRACE(verify_table(r));
  ASSERT_EQ(r.recordings.size(), 3u);
  for (const auto& v : r.recordings) EXPECT_EQ(v.kind, SealVerdictKind::Unaltered) << v.files.base;
  EXPECT_EQ(r.status(), 0);
  const auto noted = std::count_if(r.events.begin(), r.events.end(),
                                   [](const ChainEvent& e) { return e.kind == ChainEventKind::DeletedByCamera; });
  EXPECT_EQ(noted, 1) << "the covered normal file, noted by the camera";
  EXPECT_EQ(r.removals, 0);
  EXPECT_TRUE(std::none_of(r.events.begin(), r.events.end(),
                           [](const ChainEvent& e) { return e.kind == ChainEventKind::NoHead; }))
      << "the chain head on the card follows the newest seal";

  // One byte of each kind of file, in each recording one.
  const std::string dir = rig.board.path("/mnt/mmc/Torvanix/Record/");
  const struct {
    std::string file;
  } edits[] = {{recs[0].name.substr(0, 17) + ".gps"}, {recs[1].name.substr(0, 17) + ".mp4"},
               {recs[2].name.substr(0, 17) + ".3gf"}};
  for (const auto& e : edits) {
    const int fd = ::open((dir + e.file).c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << e.file;
    std::uint8_t b = 0;
    ASSERT_EQ(::pread(fd, &b, 1, 40), 1);
    b ^= 0x01;
    ASSERT_EQ(::pwrite(fd, &b, 1, 40), 1);
    ::close(fd);
  }
  ASSERT_TRUE(verify_recordings(card, VerifyOptions{}, &r, &error)) << error;
  SCOPED_TRACE(verify_table(r));
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(r.recordings[i].kind, SealVerdictKind::Altered) << edits[i].file;
    ASSERT_EQ(r.recordings[i].changed.size(), 1u);
    EXPECT_EQ(r.recordings[i].changed[0], edits[i].file + " changed");
  }
  EXPECT_EQ(r.status(), 2);

  // The event recording removed from between the two normal ones.
  for (const char* ext : {".mp4", ".3gf", ".gps", ".seal"}) {
    std::filesystem::remove(dir + recs[1].name.substr(0, 17) + ext);
  }
  ASSERT_TRUE(verify_recordings(card, VerifyOptions{}, &r, &error)) << error;
  SCOPED_TRACE(verify_table(r));
  EXPECT_EQ(r.removals, 1);
  const auto removed = std::find_if(r.events.begin(), r.events.end(),
                                    [](const ChainEvent& e) { return e.kind == ChainEventKind::Removed; });
  ASSERT_NE(removed, r.events.end());
  EXPECT_NE(removed->text.find("event recording"), std::string::npos) << removed->text;
  reclist_reset();
}
