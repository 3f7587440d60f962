// The script texts: which game buttons and sticks a game script holds on a
// frame, with and without anchors, and the tokens of the host, binding and
// virtual-pad scripts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hle/input/input_script_parse.h"

namespace {

script_pad at(const char *script, uint64_t frame, const std::vector<std::string> &anchors = {}, int pinned = -1,
              int64_t pinned_frame = 0) {
  return script_game_state(script, frame, anchors, pinned, pinned_frame);
}

TEST(ScriptParse, PlainTokensHoldTheirButtonsOnTheirFramesOnly) {
  struct tc {
    const char *script;
    uint64_t frame;
    uint64_t buttons;
  };
  const tc cases[] = {
      {"100:A:5", 99, 0},        {"100:A:5", 100, 1},       {"100:A:5", 104, 1},  {"100:A:5", 105, 0},
      {"7:DOWN", 16, 1u << 15},  {"7:DOWN", 17, 0},  // count defaults to 10
      {"1:B:5,3:PLUS:5,2:X:1", 3, 2u | 1u << 10},         {"1:LSTICK:5,1:RSTICK:5,1:ZR:1", 1, 1u << 4 | 1u << 5 | 1u << 9},
      {"1:NOPE:5,x:A:5,:A:5,1:a:5,,1:Y", 1, 1u << 3},  // bad tokens are skipped
      {"", 1, 0},
  };
  for (const tc &c : cases) EXPECT_EQ(at(c.script, c.frame).buttons, c.buttons) << c.script << " @" << c.frame;
}

TEST(ScriptParse, SticksByDirectionAndAngleAndTheLastActiveTokenWins) {
  struct tc {
    const char *script;
    int32_t lx, ly, rx, ry;
  };
  const tc cases[] = {
      {"1:STICK_90", 0, 32767, 0, 0},
      {"1:STICK_180", -32767, 0, 0, 0},
      {"1:STICK_45", 23170, 23170, 0, 0},
      {"1:STICK_UP,1:STICK_DOWN", 0, -32767, 0, 0},
      {"1:STICK_LEFT,1:STICK_UP", -32767, 32767, 0, 0},
      {"1:RSTICK_RIGHT,1:RSTICK_DOWN,1:STICK_RIGHT", 32767, 0, 32767, -32767},
      {"1:STICK_UP,50:STICK_DOWN", 0, 32767, 0, 0},  // the later token is not active yet
      {"1:STICK_", 0, 0, 0, 0},
  };
  for (const tc &c : cases) {
    const script_pad s = at(c.script, 1);
    EXPECT_EQ(s.lx, c.lx) << c.script;
    EXPECT_EQ(s.ly, c.ly) << c.script;
    EXPECT_EQ(s.rx, c.rx) << c.script;
    EXPECT_EQ(s.ry, c.ry) << c.script;
    EXPECT_EQ(s.buttons, 0u) << c.script;
  }
}

TEST(ScriptParse, AnchoredTokensCountFromTheLastPinnedAnchor) {
  const char *script = "@title+30:PLUS:2,500:B:3,@stage2+0:A:1,@title+5:X";
  const std::vector<std::string> names = script_anchor_names(script);
  ASSERT_EQ(names, (std::vector<std::string>{"title", "stage2"}));
  // Nothing pinned: only plain tokens.
  EXPECT_EQ(at(script, 500, names).buttons, 2u);
  EXPECT_EQ(at(script, 130, names).buttons, 0u);
  // "title" pinned at frame 100: Plus on frames 130 and 131, and the plain
  // token no longer applies.
  for (uint64_t f : {129u, 130u, 131u, 132u, 500u})
    EXPECT_EQ(at(script, f, names, 0, 100).buttons & (1u << 10), f == 130 || f == 131 ? 1u << 10 : 0u) << f;
  EXPECT_EQ(at(script, 500, names, 0, 100).buttons, 0u);
  EXPECT_EQ(at(script, 105, names, 0, 100).buttons, 1u << 2);
  // A later anchor takes over.
  EXPECT_EQ(at(script, 130, names, 1, 120).buttons, 0u);
  EXPECT_EQ(at(script, 120, names, 1, 120).buttons, 1u);

  // At most 32 anchors, each name once.
  std::string many;
  for (int i = 0; i < 40; i++) many += "@n" + std::to_string(i) + "+1:A,@n0+2:B,";
  EXPECT_EQ(script_anchor_names(many.c_str()).size(), 32u);
  EXPECT_EQ(script_anchor_names("@a,@+1:A,@b+x").size(), 2u);
}

TEST(ScriptParse, HostBindingAndVirtualPadTokens) {
  const std::vector<host_token> h = script_host_tokens("10:key:W:5,20:type:Ab{Return},bad,30:shot:x,1:toolongkind:x,4:x");
  // "bad", "4:x" (two fields) and a kind longer than 7 letters are skipped.
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].start, 10u);
  EXPECT_EQ(h[0].kind, "key");
  EXPECT_EQ(h[0].arg, "W");
  EXPECT_EQ(h[0].count, 5u);
  EXPECT_EQ(h[1].arg, "Ab{Return}");
  EXPECT_EQ(h[1].count, 10u);
  EXPECT_EQ(h[2].kind, "shot");

  const std::vector<bind_token> b = script_bind_tokens("1:pad:a:north,90:key:ls_up:T,5:reset:key,9:pad:menu1:back+start,x:pad:a");
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[1].device, "key");
  EXPECT_EQ(b[1].slot, "ls_up");
  EXPECT_EQ(b[1].input, "T");
  EXPECT_EQ(b[2].input, "");
  EXPECT_EQ(b[3].input, "back+start");

  const std::vector<vpad_token> v = script_vpad_tokens("5:east:3,5:leftx=-40000,20:unplug:5,bad");
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[1].item, "leftx=-40000");
  EXPECT_EQ(v[1].count, 10u);
  EXPECT_EQ(v[2].item, "unplug");
}

TEST(ScriptParse, ScreenshotNamesArePlainFileNamesThatFit) {
  const std::string longest(245, 'a'), too_long(246, 'a');
  struct tc {
    std::string name;
    bool ok;
  };
  for (const tc &c : {tc{"title", true}, tc{"a.b", true}, tc{longest, true}, tc{too_long, false}, tc{"", false},
                      tc{".", false}, tc{"..", false}, tc{"../escape", false}, tc{"sub/dir", false},
                      tc{"/etc/passwd", false}})
    EXPECT_EQ(script_shot_name_ok(c.name.c_str()), c.ok) << c.name;
  EXPECT_FALSE(script_shot_name_ok(nullptr));
}

}  // namespace
