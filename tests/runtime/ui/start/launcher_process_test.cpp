// The start screen as a player meets it: vellrun started without --play
// under a private Xvfb on lavapipe with validation on. Screenshots of each
// screen and busy state checked by pixels, scripted keys moving and pressing
// the entries, PLAY handing over to the game, QUIT and a window close ending
// with code 0, and the first-run questions asked once with their answers
// saved.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "start_screen_fixture.h"

namespace {

using namespace start_screen;
using testsupport::count;

// The title movie's picture at second 6 (the first five seconds are another
// colour), and what the menu's entries look like.
const rgb kTitleBlue = {0x2a, 0x7f, 0xd0}, kEarlyRed = {0xb0, 0x28, 0x18};
const rgb kLitLabel = {255, 200, 60}, kLabel = {250, 250, 255};
// The green check beside a chosen folder's "Selected".
const rgb kChosenCheck = {0x78, 0xdc, 0x78};

bool is_panel(const test_png &p) {
  // The plastic panel is warm brown where the bare screen is the blue title.
  const uint8_t *c = p.at(p.w / 2, p.h * 3 / 4);
  return c[0] > c[2] + 10;
}

TEST_F(StartScreen, TheMainMenuShowsTheTitlePictureFromSecondSixAndLightsPlay) {
  child_result r;
  const test_png p = shot("20", "", &r);
  ASSERT_EQ(p.w, 1280);
  // The unshaded right side is the title movie's late picture, never its start.
  EXPECT_GT(count_near(p, kTitleBlue, 12, 0.8f, 0.05f, 0.98f, 0.6f), 1000);
  EXPECT_EQ(count_near(p, kEarlyRed, 30, 0, 0, 1, 1), 0);
  // PLAY has the focus: its label is lit gold, the other entries are white.
  EXPECT_GT(count_near(p, kLitLabel, 40, 0.06f, 0.44f, 0.2f, 0.52f), 50);
  EXPECT_GT(count_near(p, kLabel, 20, 0.06f, 0.52f, 0.25f, 0.66f), 100);
  EXPECT_EQ(count_near(p, kLitLabel, 40, 0.06f, 0.52f, 0.25f, 0.66f), 0);
  EXPECT_FALSE(is_panel(p));
  EXPECT_NE(r.err.find("[launcher] start screen: game files ready"), std::string::npos) << r.err;
}

TEST_F(StartScreen, PanelsAndBusyStatesDrawOverTheMenu) {
  const test_png setup = shot("20:setup");
  EXPECT_TRUE(is_panel(setup));
  const test_png settings = shot("20:settings");
  EXPECT_TRUE(is_panel(settings));
  // The busy states dim the panel behind their own progress panel.
  const float lit = mean_luma(setup, 0.15f, 0.75f, 0.3f, 0.9f);
  const char *busy[] = {"20:preparing", "20:compiling", "20:skipask"};
  std::vector<test_png> b;
  for (const char *s : busy) {
    b.push_back(shot(s));
    ASSERT_EQ(b.back().w, setup.w) << s;
    EXPECT_LT(mean_luma(b.back(), 0.15f, 0.75f, 0.3f, 0.9f), lit * 0.6f) << s;
  }
  // The skip question lights "No, wait", which the plain preparing state lacks.
  const rgb lit_pill = {229, 197, 137};
  EXPECT_GT(count_near(b[2], lit_pill, 25, 0.5f, 0.51f, 0.6f, 0.555f), 200);
  EXPECT_LT(count_near(b[0], lit_pill, 25, 0.5f, 0.51f, 0.6f, 0.555f), 50);
  // Compiling has a wide Cancel pill where preparing has a narrow Skip one.
  EXPECT_NE(memcmp(b[0].px.data(), b[1].px.data(), b[0].px.size()), 0);
  // A failure: its title in the error colour on the setup panel.
  const test_png fail = shot("20:fail3");
  const rgb error = {0xf2, 0xa4, 0x8c};
  EXPECT_GT(count_near(fail, error, 25, 0.1f, 0.1f, 0.9f, 0.6f), count_near(setup, error, 25, 0.1f, 0.1f, 0.9f, 0.6f) + 100);
}

TEST_F(StartScreen, KeysMoveTheSelectionAndActivateEntries) {
  const struct {
    const char *keys;
    bool panel;
  } cases[] = {
      {"5:down,9:enter", true},            // SETTINGS
      {"5:pd,9:pa", true},                 // the same with the pad
      {"5:down,9:enter,20:esc", false},    // and back out with Escape
      {"5:pd,9:pa,20:pb", false},          // and back with the pad
      {"5:down,9:up,13:enter", false},     // PLAY asks its first-run question: still no panel
  };
  for (const auto &c : cases) {
    const test_png p = shot("40", c.keys);
    EXPECT_EQ(is_panel(p), c.panel) << c.keys;
  }
  // Back from SETTINGS, the focus is on SETTINGS again: its label is lit.
  const test_png back = shot("40", "5:down,9:enter,20:esc");
  EXPECT_GT(count_near(back, kLitLabel, 40, 0.06f, 0.52f, 0.25f, 0.58f), 50);
  EXPECT_EQ(count_near(back, kLitLabel, 40, 0.06f, 0.44f, 0.2f, 0.5f), 0);
}

// The pad's face buttons as SDL reports them: the start screen maps them as
// the overlay menu does, east confirming and south going back, swapped for
// a non-Nintendo pad with "face buttons by label" on. QUIT is the third
// entry; a press that does not confirm leaves the screen running until its
// screenshot frame.
TEST_F(StartScreen, PadFaceButtonsConfirmAsInTheMenuAndFollowTheLabelSetting) {
  const struct {
    const char *ini, *button;
    bool quits;
  } cases[] = {
      {"", "east", true},
      {"", "south", false},
      {"prompts = xbox\nface_buttons_by_label = 1\n", "south", true},
      {"prompts = xbox\nface_buttons_by_label = 1\n", "east", false},
      {"prompts = nintendo\nface_buttons_by_label = 1\n", "east", true},
  };
  for (const auto &c : cases) {
    testsupport::spit(root_ + "/corvhost.ini", std::string("aspect_asked = 1\nmenu_tip_seen = 1\n") + c.ini);
    const child_result r =
        run({"CORVHOST_LAUNCHER_SHOT=60", "CORVHOST_SHOT_PATH=" + root_ + "/pad.png",
             std::string("CORVHOST_LAUNCHER_KEYS=5:down,9:down,13:") + c.button});
    EXPECT_EQ(r.code, 0) << c.ini << c.button;
    EXPECT_EQ(r.err.find("[launcher] QUIT") != std::string::npos, c.quits)
        << c.ini << c.button << "\n" << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
  }
}

// A whole setup from the start screen, the test game copied, compiled and
// its shaders prepared: every heading the busy panel shows stands over its
// own step's status. The copy's status never stays under "Compiling the
// game", and the outcome ("Game files ready.") is never shown as a step's
// status at all: it goes up with the job's end, in the setup panel.
TEST_F(StartScreen, EachSetupStepShowsItsOwnStatus) {
  unset_up();
  const child_result r = run({std::string("CORVHOST_LAUNCHER_SETUP=") + VELL_TESTGAME_GAME_DIR, "CORVHOST_FRAME_LOG=1",
                              "CORVHOST_LAUNCHER_SHOT=400", "CORVHOST_SHOT_PATH=" + root_ + "/done.png"},
                             240);
  ASSERT_EQ(r.code, 0) << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
  std::vector<std::pair<std::string, std::string>> shown;  // heading, status
  const std::string tag = "[launcher] busy: ";
  for (size_t at = r.err.find(tag); at != std::string::npos; at = r.err.find(tag, at + 1)) {
    const size_t end = r.err.find('\n', at), bar = r.err.find(" | ", at);
    ASSERT_TRUE(end != std::string::npos && bar < end);
    shown.emplace_back(r.err.substr(at + tag.size(), bar - at - tag.size()), r.err.substr(bar + 3, end - bar - 3));
  }
  const std::string busy_lines = [&] {
    std::string t;
    for (const auto &[h, st] : shown) t += h + " | " + st + "\n";
    return t;
  }();
  // The copy of the small test game can end between two frames; its
  // compile takes seconds.
  EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](const auto &p) { return p.first == "Compiling the game"; }))
      << busy_lines;
  for (const auto &[heading, status] : shown) {
    EXPECT_NE(status, "Game files ready.") << heading;
    if (heading == "Compiling the game")
      for (const char *copy_step : {"Looking for the game files...", "Copying the game files..."})
        EXPECT_NE(status, copy_step) << busy_lines;
  }
  // The job ended with the files ready: the footer reads so in green.
  test_png done;
  ASSERT_TRUE(test_png_load(root_ + "/done.png", done));
  EXPECT_GT(count_near(done, {115, 242, 140}, 30, 0.05f, 0.75f, 0.5f, 0.9f), 100) << "the footer reads Game files ready.";
}

// The pad keyboard's presses that type `text` and press OK, from its first
// key (A, lit when it opens): D-pad moves over the key grid and A on each
// key. The grid is four rows of ten keys over the bottom row (case,
// symbols, Space, Delete, Cancel, OK); the moves between the two cross at
// the left edge, where the bottom row's case key sits under the first
// column. Letters of the other case and the symbols page are reached by
// their keys.
std::vector<std::string> pad_typing(const std::string &text) {
  const char *const upper[4] = {"ABCDEFGHIJ", "KLMNOPQRST", "UVWXYZ-.'!", "0123456789"};
  const char *const lower[4] = {"abcdefghij", "klmnopqrst", "uvwxyz-.'!", "0123456789"};
  const char *const symbols[4] = {"/_~-.,:;!?", "@$%&*+=()'", "[]{}<>\"\\|^", "0123456789"};
  enum { UPPER, LOWER, SYMBOLS };
  int page = UPPER, row = 0, col = 0, bottom = -1;  // bottom: the bottom row's key, -1 on the grid
  bool upper_case = true;
  std::vector<std::string> keys;
  auto press = [&](const char *k, int n = 1) {
    for (int i = 0; i < n; i++) keys.push_back(k);
  };
  auto to_bottom = [&](int k) {
    if (bottom < 0) {
      press("pl", col);
      press("pd", 4 - row);
      bottom = 0;
    }
    press(k > bottom ? "pr" : "pl", std::abs(k - bottom));
    bottom = k;
  };
  auto to_grid = [&](int r, int c) {
    if (bottom >= 0) {
      press("pl", bottom);
      row = 4;
      col = 0;
      bottom = -1;
    }
    press(r > row ? "pd" : "pu", std::abs(r - row));
    press(c > col ? "pr" : "pl", std::abs(c - col));
    row = r;
    col = c;
  };
  auto find = [](const char *const rows[4], char ch, int *r, int *c) {
    for (int i = 0; i < 4; i++)
      if (const char *at = strchr(rows[i], ch)) {
        *r = i;
        *c = int(at - rows[i]);
        return true;
      }
    return false;
  };
  for (const char ch : text) {
    int r = 0, c = 0, want = SYMBOLS;
    if (find(upper, ch, &r, &c) && ch >= 'A' && ch <= 'Z') want = UPPER;
    else if (find(lower, ch, &r, &c) && ch >= 'a' && ch <= 'z') want = LOWER;
    else find(symbols, ch, &r, &c);
    if (want == SYMBOLS && page != SYMBOLS) {
      to_bottom(1);
      press("pa");
      page = SYMBOLS;
    } else if (want != SYMBOLS) {
      if (page == SYMBOLS) {
        to_bottom(0);
        press("pa");  // back to the letters of the case last chosen
        page = upper_case ? UPPER : LOWER;
      }
      if (page != want) {
        to_bottom(0);
        press("pa");
        upper_case = !upper_case;
        page = want;
      }
    }
    to_grid(r, c);
    press("pa");
  }
  to_bottom(5);
  press("pa");
  return keys;
}

// A pad alone finishes choosing the game folder on a desktop without a
// folder window: down to the path row under "Game files folder", its
// keyboard typing "~/Games/My_Game" (its symbols page has "/", "_" and
// "~"), OK; the folder in the player's home becomes the setup's source.
TEST_F(StartScreen, APadAloneTypesAFolderPathWithItsSymbols) {
  unset_up();
  const std::string bin = root_ + "/bin", home = root_ + "/home", game = home + "/Games/My_Game";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  std::filesystem::create_directories(game);
  // The first press opens no window, which leaves the path row; the second
  // steps onto it, the third opens its keyboard.
  std::string script = "10:pa,20:pd,30:pa";
  int frame = 50;
  for (const std::string &k : pad_typing("~/Games/My_Game")) {
    script += "," + std::to_string(frame) + ":" + k;
    frame += 4;
  }
  const child_result r = run({"PATH=" + bin, "HOME=" + home, "SDL_FILE_DIALOG_DRIVER=none",
                              "CORVHOST_LAUNCHER_KEYS=" + script,
                              "CORVHOST_LAUNCHER_SHOT=" + std::to_string(frame + 20),
                              "CORVHOST_SHOT_PATH=" + root_ + "/typed.png"},
                             240);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(validation_messages(r.err), "");
  EXPECT_NE(r.err.find("[launcher] game files folder typed: " + game + "\n"), std::string::npos)
      << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
  // The row says "Selected" with its green check.
  test_png p;
  ASSERT_TRUE(test_png_load(root_ + "/typed.png", p));
  EXPECT_GT(count_near(p, kChosenCheck, 20, 0.3f, 0.1f, 0.95f, 0.5f), 15) << "no check beside Selected";
}

// A folder the setup found damaged shows only its failure: its row is back
// to "Choose..." without the green check of a chosen folder, and the
// failure stands in the error colour below.
TEST_F(StartScreen, AFolderFoundDamagedShowsOnlyItsFailure) {
  unset_up();
  const std::string cut = root_ + "/cut";
  std::filesystem::create_directories(cut);
  for (const char *part : {"exefs", "romfs"})
    std::filesystem::copy(std::string(VELL_TESTGAME_GAME_DIR) + "/" + part, cut + "/" + part,
                          std::filesystem::copy_options::recursive);
  const std::string sdk = slurp(cut + "/exefs/sdk");
  testsupport::spit(cut + "/exefs/sdk", sdk.substr(0, sdk.size() / 2));
  auto s = live({"CORVHOST_LAUNCHER_SETUP=" + cut}, "damaged.txt");
  ASSERT_TRUE(s->log().wait_for("[launcher] job failed: Your game files are damaged")) << s->text();
  ASSERT_TRUE(s->log().wait_shown(s->log().shown() + 6)) << s->text();
  test_png p;
  ASSERT_TRUE(x_capture(s->window(), root_ + "/damaged.png", p));
  EXPECT_EQ(count_near(p, kChosenCheck, 20, 0.3f, 0.1f, 0.95f, 0.5f), 0) << "the check beside Selected";
  const rgb error = {0xf2, 0xa4, 0x8c};
  EXPECT_GT(count_near(p, error, 25, 0.05f, 0.1f, 0.95f, 0.95f), 100) << "the failure in the error colour";
  EXPECT_EQ(s->stop(), 0);
}

// The delete confirmation, on the settings page's System tab and in the
// setup panel, with scripted keys and pad presses (a scripted run keeps the
// UI's clock at one 60 Hz step a frame, so 30 frames are half a second on
// any machine). It opens with the light on Cancel and takes no answer from
// the press that opened it. "Yes, delete them" is reached only by a fresh
// Down from Cancel above it, never by a held key passing over it nor from
// the row below it, and a key answers with it only once the light rested
// on it a moment. (The game folder is a link to the test game, so the deletion
// itself is refused; that it was asked for is what counts.)
TEST_F(StartScreen, DeletingTheGameFilesTakesADeliberateMoveAndAMomentsRest) {
  // The settings page: SETTINGS, down to its second row, and Enter opens
  // the confirmation on frame 23. The setup panel opens on Delete game
  // files, and Enter opens it on frame 10.
  const std::string page = "5:down,9:enter,15:down,19:down,23:enter,";
  const std::string panel = "10:enter,";
  const struct {
    const char *name;
    bool setup_panel;
    std::string keys;
    bool lit, early, deletes;  // the light on Yes; an Enter on it too early; deleting asked
  } cases[] = {
      {"Enter at once keeps them", false, page + "30:enter", false, false, false},
      {"Down and Enter at once", false, page + "30:down,36:enter", true, true, false},
      {"Down, a rest, Enter", false, page + "30:down,60:enter", true, false, true},
      {"the pad: down, a rest, A", false, page + "30:pd,60:pa", true, false, true},
      {"down past it, up from the row below, a rest, Enter", false, page + "30:down,34:down,40:up,70:enter", true,
       false, false},
      {"Down held from the row above passes over it", false, page + "30:up,36:down*45", false, false, false},
      {"the setup panel: Enter at once keeps them", true, panel + "20:enter", false, false, false},
      {"the setup panel: down and A at once", true, panel + "20:pd,26:pa", true, true, false},
      {"the setup panel: down, a rest, A", true, panel + "20:pd,50:pa", true, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const child_result r =
        run({std::string("CORVHOST_LAUNCHER_SHOT=") + (c.setup_panel ? "120:setup" : "120"),
             "CORVHOST_SHOT_PATH=" + root_ + "/del.png", "CORVHOST_FRAME_LOG=1", "CORVHOST_LAUNCHER_KEYS=" + c.keys});
    const std::string tail = r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
    EXPECT_EQ(r.code, 0) << tail;
    EXPECT_EQ(count(r.err, "[launcher] delete confirmation: open"), 1) << tail;
    EXPECT_EQ(count(r.err, "[launcher] confirm: light on \"Yes, delete them\""), c.lit ? 1 : 0) << tail;
    EXPECT_EQ(count(r.err, "[launcher] confirm: \"Yes, delete them\" not answered yet"), c.early ? 1 : 0) << tail;
    EXPECT_EQ(count(r.err, "[launcher] delete game files:"), c.deletes ? 1 : 0) << tail;
  }
}

// A font tried through CORVHOST_LAUNCHER_FONT names its file in white in
// the top left corner, which is otherwise the dark edge of the title
// picture.
TEST_F(StartScreen, ATriedFontNamesItsFileInTheCorner) {
  const rgb white = {255, 255, 255};
  const test_png plain = shot("40");
  const std::string font = std::string(VELLRUN).substr(0, std::string(VELLRUN).rfind('/')) + "/DejaVuSans.ttf";
  ASSERT_TRUE(std::filesystem::exists(font)) << font;
  std::vector<std::string> e = {"CORVHOST_LAUNCHER_FONT=" + font, "CORVHOST_LAUNCHER_SHOT=40",
                                "CORVHOST_SHOT_PATH=" + root_ + "/font.png"};
  const child_result r = run(e);
  ASSERT_EQ(r.code, 0) << r.err;
  test_png named;
  ASSERT_TRUE(test_png_load(root_ + "/font.png", named));
  EXPECT_EQ(count_near(plain, white, 30, 0, 0, 0.3f, 0.06f), 0);
  EXPECT_GT(count_near(named, white, 30, 0, 0, 0.3f, 0.06f), 100) << "no file name drawn";
}

// A finger on a touch screen, as SDL reports it: a tap on QUIT clicks it.
// A tap beside the entries does nothing, and the screen runs on to its
// screenshot frame.
TEST_F(StartScreen, ATapOnQuitEndsTheProgram) {
  for (const auto &[where, quits] : {std::pair{"0.1/0.62", true}, {"0.6/0.9", false}}) {
    const child_result r = run({"CORVHOST_LAUNCHER_SHOT=60", "CORVHOST_SHOT_PATH=" + root_ + "/tap.png",
                                std::string("CORVHOST_LAUNCHER_KEYS=20:tap@") + where});
    EXPECT_EQ(r.code, 0) << where;
    EXPECT_EQ(r.err.find("[launcher] QUIT") != std::string::npos, quits) << where << "\n"
                                                                        << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
  }
}

// "Return to Launcher" in the game's Quit confirmation: the game is torn
// down and the start screen comes back (it played once at its first entry
// and stays the second time). Closing the window then ends with code 0.
TEST_F(StartScreen, ReturnToLauncherShowsTheStartScreenAgain) {
  testsupport::spit(root_ + "/corvhost.ini", "aspect_asked = 1\nmenu_tip_seen = 1\n");
  const std::string errp = root_ + "/back.txt";
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(root_.c_str()) != 0) _exit(99);
    if (!freopen(errp.c_str(), "w", stderr)) _exit(97);
    std::vector<std::string> e = env({"PATH=/usr/bin:/bin", "CORVHOST_LAUNCHER_AUTOPLAY=once", "TESTGAME_SCENARIO=pad",
                                      "TESTGAME_PAD_FRAMES=1000000", "CORVHOST_MENU_AT=10", "CORVHOST_MENU_TAB=9",
                                      "CORVHOST_MENU_ASK=launcher"});
    std::vector<char *> envp;
    for (auto &v : e) envp.push_back(v.data());
    envp.push_back(nullptr);
    char *argv[] = {const_cast<char *>(VELLRUN), nullptr};
    execve(VELLRUN, argv, envp.data());
    _exit(98);
  }
  bool back = false;
  for (int i = 0; i < 1800 && !back; i++) {
    back = testsupport::count(slurp(errp), "[launcher] start screen:") >= 2;
    if (!back) usleep(100000);
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  const std::string log = slurp(errp);
  ASSERT_TRUE(back) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  EXPECT_EQ(testsupport::count(log, "[menu] quit: back to the start screen"), 1) << log;
  EXPECT_EQ(testsupport::count(log, "[launcher] PLAY\n"), 1) << "the second entry stays on its menu";
  EXPECT_LT(log.find("[menu] quit: back to the start screen"), log.rfind("[launcher] start screen:"));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(StartScreen, QuitAndClosingTheWindowEndWithCodeZeroWithoutTheGame) {
  child_result r = run({"CORVHOST_LAUNCHER_KEYS=5:down,9:down,13:enter"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("[launcher] QUIT"), std::string::npos);
  EXPECT_EQ(r.err.find("[launcher] PLAY"), std::string::npos);

  // SIGTERM arrives as the window's quit event.
  const std::string errp = root_ + "/close.txt";
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(root_.c_str()) != 0) _exit(99);
    freopen(errp.c_str(), "w", stderr);
    std::vector<std::string> e = env({"PATH=/usr/bin:/bin", "CORVHOST_FRAME_LOG=1"});
    std::vector<char *> envp;
    for (auto &s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    char *argv[] = {const_cast<char *>(VELLRUN), nullptr};
    execve(VELLRUN, argv, envp.data());
    _exit(98);
  }
  // The signal goes to a start screen whose loop runs: it has shown frames.
  bool up = false;
  for (int i = 0; i < 1200 && !up; i++) {
    up = slurp(errp).find("[frame] 3 shown\n") != std::string::npos;
    if (!up) usleep(100000);
  }
  ASSERT_TRUE(up) << slurp(errp);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << slurp(errp);
  EXPECT_NE(slurp(errp).find("[launcher] window closed"), std::string::npos);
}

TEST_F(StartScreen, PlayHandsOverToTheGameAfterTheFirstRunQuestionsAskedOnce) {
  // PLAY, the aspect question's first answer (Original 16:9), the menu tip's OK.
  child_result r = run({"CORVHOST_LAUNCHER_KEYS=5:enter,15:enter,25:enter"});
  EXPECT_EQ(r.code, 0) << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
  EXPECT_NE(r.err.find("[launcher] PLAY"), std::string::npos);
  EXPECT_NE(r.err.find("[guest] testgame"), std::string::npos) << "the game ran after PLAY";
  const std::string ini = slurp(root_ + "/corvhost.ini");
  EXPECT_NE(ini.find("aspect_asked = 1"), std::string::npos) << ini;
  EXPECT_NE(ini.find("menu_tip_seen = 1"), std::string::npos) << ini;
  EXPECT_NE(ini.find("aspect = original"), std::string::npos) << ini;
  // Asked once: the next start plays on the first Enter.
  child_result again = run({"CORVHOST_LAUNCHER_KEYS=5:enter"});
  EXPECT_EQ(again.code, 0);
  EXPECT_NE(again.err.find("[launcher] PLAY"), std::string::npos);
}

TEST_F(StartScreen, AutoplayGoesStraightToTheGame) {
  child_result r = run({"CORVHOST_LAUNCHER_AUTOPLAY=1"});
  EXPECT_EQ(r.code, 0) << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
  EXPECT_NE(r.err.find("[launcher] PLAY"), std::string::npos);
  EXPECT_NE(r.err.find("[guest] testgame"), std::string::npos);
}

TEST_F(StartScreen, APlayerWithoutGameFilesOrWithAnUnknownOptionSeesTheSetUpEntry) {
  unset_up();
  const std::string path = root_ + "/none.png";
  child_result r = run_child(VELLRUN, {"--no-such-option"},
                             env({"CORVHOST_LAUNCHER_SHOT=20", "CORVHOST_SHOT_PATH=" + path}),
                             root_, root_);
  EXPECT_EQ(r.code, 0) << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
  EXPECT_EQ(r.err.find("FATAL"), std::string::npos);
  EXPECT_NE(r.err.find("[launcher] start screen: game files No game files yet"), std::string::npos);
  test_png p;
  ASSERT_TRUE(test_png_load(path, p));
  EXPECT_TRUE(is_panel(p)) << "the setup panel comes first";
  // Closing the panel shows the menu with SET UP GAME FILES and a disabled PLAY:
  // no lit label, and no title picture without game files.
  const test_png m = shot("40", "5:esc");
  EXPECT_FALSE(is_panel(m));
  EXPECT_EQ(count_near(m, kTitleBlue, 12, 0.8f, 0.05f, 0.98f, 0.6f), 0);
  EXPECT_GT(count_near(m, kLabel, 20, 0.06f, 0.5f, 0.4f, 0.75f), 200) << "SETTINGS, SET UP GAME FILES, QUIT";
}

}  // namespace

TEST_F(StartScreen, TheIosPanelSaysWhatIsWrongWithTheGameFilesButNotThatThereAreNone) {
  const rgb error = {0xf2, 0xa4, 0x8c};
  // Nothing set up: no status lines.
  unset_up();
  child_result none_run;
  const test_png none = shot("20:ios", "", &none_run);
  EXPECT_NE(none_run.err.find("game files No game files yet"), std::string::npos);
  // The game's modules without its RomFS: the status and its hint below the rows.
  std::filesystem::copy(std::string(VELL_TESTGAME_GAME_DIR) + "/exefs", root_ + "/extracted/exefs",
                        std::filesystem::copy_options::recursive);
  child_result part_run;
  const test_png part = shot("20:ios", "", &part_run);
  EXPECT_EQ(part_run.err.find("game files No game files yet"), std::string::npos) << part_run.err;
  EXPECT_GT(count_near(part, error, 25, 0.1f, 0.1f, 0.9f, 0.9f), count_near(none, error, 25, 0.1f, 0.1f, 0.9f, 0.9f) + 100);
}
