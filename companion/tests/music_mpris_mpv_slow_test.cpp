// The position after a minute of playback and two seeks, against real mpv: labelled slow.
#include "music_mpris_mpv_fixture.h"

namespace kb::music::mpris {
namespace {

class MpvMinuteTest : public MpvTest {
 protected:
  MpvMinuteTest() { toneSeconds_ = 120; }
};

TEST_F(MpvMinuteTest, ThePositionFollowsAMinuteOfPlaybackAndTwoSeeks) { checkPositionAfter(std::chrono::seconds(60)); }

}  // namespace
}  // namespace kb::music::mpris
