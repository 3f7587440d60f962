// Which cloud client keeps the data folder in sync, from the clients' own
// configuration files in a home folder the test makes: the OneDrive client's
// sync_dir (and its default), Dropbox's info.json, the Nextcloud client's
// folders, and the Windows-style variables. Paths are resolved first and
// compared on folder boundaries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/plat_files.h"
#include "support/test_tmp.h"

namespace fs = std::filesystem;

namespace {

class CloudSync : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path.empty());
    home_ = dir_.path + "/home";
    fs::create_directories(home_);
    for (const char *v : {"HOME", "XDG_CONFIG_HOME", "OneDrive", "OneDriveConsumer", "OneDriveCommercial"}) {
      if (const char *was = getenv(v)) saved_.emplace_back(v, was);
      unsetenv(v);
    }
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    for (const char *v : {"HOME", "XDG_CONFIG_HOME", "OneDrive", "OneDriveConsumer", "OneDriveCommercial"})
      unsetenv(v);
    for (const auto &[k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }
  void put(const std::string &path, const std::string &text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  std::string synced(const std::string &path) {
    const char *r = plat_cloud_synced(path.c_str());
    return r ? r : "-";
  }
  test_tmp_dir dir_{"cloud-sync-"};
  std::string home_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(CloudSync, TheOneDriveClientsSyncDirAndItsDefault) {
  fs::create_directories(home_ + "/OneDrive/data");
  fs::create_directories(home_ + "/Cloud/Vell/data");
  fs::create_directories(home_ + "/OneDriveX");
  // No configuration: the client syncs ~/OneDrive.
  EXPECT_EQ(synced(home_ + "/OneDrive/data"), "OneDrive");
  EXPECT_EQ(synced(home_ + "/OneDrive"), "OneDrive");
  EXPECT_EQ(synced(home_ + "/OneDriveX"), "-") << "a prefix, not a folder boundary";
  EXPECT_EQ(synced(home_ + "/Cloud/Vell/data"), "-");
  // A configured sync_dir, quoted, with ~ for the home folder; comments and
  // other keys are not it.
  put(home_ + "/.config/onedrive/config",
      "# sync_dir = \"~/Nowhere\"\nsync_dir_permissions = \"700\"\n  sync_dir = \"~/Cloud/Vell\"\nmonitor_interval = \"300\"\n");
  EXPECT_EQ(synced(home_ + "/Cloud/Vell/data"), "OneDrive");
  EXPECT_EQ(synced(home_ + "/OneDrive/data"), "-") << "the default no longer applies";
  // XDG_CONFIG_HOME moves the configuration.
  setenv("XDG_CONFIG_HOME", (dir_.path + "/xdg").c_str(), 1);
  put(dir_.path + "/xdg/onedrive/config", "sync_dir = \"" + dir_.path + "/abs\"\n");
  fs::create_directories(dir_.path + "/abs/data");
  EXPECT_EQ(synced(dir_.path + "/abs/data"), "OneDrive");
  EXPECT_EQ(synced(home_ + "/Cloud/Vell/data"), "-");
}

TEST_F(CloudSync, DropboxAndNextcloudFoldersNameTheirClient) {
  fs::create_directories(home_ + "/Dropbox (Personal)/games");
  fs::create_directories(dir_.path + "/work box/data");
  fs::create_directories(home_ + "/Nextcloud/data");
  fs::create_directories(dir_.path + "/nc2/deep/data");
  put(home_ + "/.dropbox/info.json",
      "{\"personal\": {\"path\": \"" + home_ + "/Dropbox (Personal)\", \"host\": 1, \"is_team\": false}, "
      "\"business\": {\"path\":\"" + dir_.path + "/work box\", \"subscription_type\": \"Business\"}}");
  put(home_ + "/.config/Nextcloud/nextcloud.cfg",
      "[General]\nlaunchOnSystemStartup=true\n\n[Accounts]\n0\\Folders\\1\\localPath=" + home_ +
          "/Nextcloud/\n0\\Folders\\1\\paused=false\n1\\Folders\\3\\localPath=" + dir_.path + "/nc2/deep\n");
  const struct {
    std::string path, client;
  } cases[] = {
      {home_ + "/Dropbox (Personal)/games", "Dropbox"},
      {dir_.path + "/work box/data", "Dropbox"},
      {home_ + "/Nextcloud/data", "Nextcloud"},  // the trailing '/' of the setting
      {dir_.path + "/nc2/deep/data", "Nextcloud"},
      {dir_.path + "/nc2", "-"},                 // above the synced folder
      {home_, "-"},
  };
  for (const auto &c : cases) EXPECT_EQ(synced(c.path), c.client) << c.path;
}

TEST_F(CloudSync, PathsAreResolvedAndTheVariablesStillCount) {
  fs::create_directories(home_ + "/OneDrive/data");
  fs::create_directories(dir_.path + "/elsewhere");
  fs::create_symlink(home_ + "/OneDrive/data", dir_.path + "/elsewhere/link");
  EXPECT_EQ(synced(dir_.path + "/elsewhere/link"), "OneDrive") << "a link into the sync folder";
  fs::create_directories(dir_.path + "/win/od/x");
  setenv("OneDriveCommercial", (dir_.path + "/win/od").c_str(), 1);
  EXPECT_EQ(synced(dir_.path + "/win/od/x"), "OneDrive");
  EXPECT_EQ(synced(dir_.path + "/win"), "-");
  // A broken configuration file answers nothing, never more.
  put(home_ + "/.dropbox/info.json", "{\"personal\": {\"path\": \"" + dir_.path + "/elsewhere");
  EXPECT_EQ(synced(dir_.path + "/elsewhere/x"), "-");
  unsetenv("HOME");
  EXPECT_EQ(synced(dir_.path + "/win/od/x"), "OneDrive");
  EXPECT_EQ(synced(dir_.path + "/elsewhere/link"), "-") << "no home folder: no client's files";
}

}  // namespace
