// Validation messages, address-binding records, the device-fault report and
// the device-lost trace, fed with callback data and fault records made here.
#include "nvn/vulkan/device/vk_fault.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "nvn/vulkan/device/vk_context.h"

// The guest-heap import of this test: the object with handle 0xBEEF.
bool vk_is_heap_import(uint64_t handle) { return handle == 0xBEEF; }

namespace {

// The counters, the binding ring and the report state are globals of the process, so each case
// starts from a cleared module and leaves it cleared for the next one.
class Fault : public testing::Test {
 protected:
  // The reset is joined by the three switches, set back by hand: a case that never calls use_fake
  // must not reach the fake query installed by an earlier one. g_fake itself is not cleared,
  // because use_fake overwrites it whole.
  void SetUp() override {
    vk_fault_reset_for_test();
    g_fault_ext = 0;
    g_va_report = 0;
    g_fault_info_fn = nullptr;
  }
  void TearDown() override { SetUp(); }
};

// Sends one validation message through the callback with only id, name and text filled in. The
// callback has to answer VK_FALSE, since VK_TRUE would ask for the triggering Vulkan call to be
// aborted.
void message(VkDebugUtilsMessageSeverityFlagBitsEXT severity, int32_t id, const char *name, const char *text) {
  VkDebugUtilsMessengerCallbackDataEXT d{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT};
  d.messageIdNumber = id;
  d.pMessageIdName = name;
  d.pMessage = text;
  EXPECT_EQ(debug_cb(severity, VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT, &d, nullptr), VK_FALSE);
}
constexpr auto WARN = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
constexpr auto ERR = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
constexpr auto INFO = VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT;

// Runs f and returns what it wrote to stderr, or an empty string if it wrote nothing. GoogleTest
// allows one stderr capture at a time, so calls must not be nested.
template <typename F>
std::string stderr_of(F f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

TEST_F(Fault, ValidationMessagesAreCountedPerIdAndLoggedThreeTimes) {
  const std::string log = stderr_of([] {
    // All five are counted, but only the first three are printed.
    for (int i = 0; i < 5; i++) message(WARN, 7, "VUID-seven", "seven");
    // Ids are signed, and a null name is allowed: the summary shows it as a question mark.
    message(ERR, -9, nullptr, "minus nine");
    message(INFO, 11, "info", "not counted");
    VkDebugUtilsMessengerCallbackDataEXT d{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT};
    // The zeroed data gives id 0, which is counted like any other id and is the third distinct one
    // beside 7 and -9.
    debug_cb(WARN, VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT, &d, nullptr);  // no id, name or text
  });
  EXPECT_EQ(log, "[vk] seven\n[vk] seven\n[vk] seven\n[vk] minus nine\n[vk] (no message)\n");
  EXPECT_EQ(vk_validation_count(7), 5u);
  EXPECT_EQ(vk_validation_count(-9), 1u);
  EXPECT_EQ(vk_validation_count(11), 0u);
  EXPECT_EQ(vk_validation_distinct(), 3);
  // The columns are padded, so the spaces are part of the check: "error" is filled up to the width
  // of "warning".
  EXPECT_EQ(stderr_of(vk_validation_summary),
            "[vk] validation: 3 distinct messages\n"
            "[vk] validation:      5 x warning VUID-seven\n"
            "[vk] validation:      1 x error   ?\n"
            "[vk] validation:      1 x warning ?\n");
}

TEST_F(Fault, The257thIdIsLoggedButNotCounted) {
  stderr_of([] {
    // Ids 1000 to 1255 take all 256 entries. Their output is captured only to keep it out of the
    // test log.
    for (int i = 0; i < 256; i++) message(WARN, 1000 + i, "id", "x");
  });
  const std::string log = stderr_of([] {
    // With no entry there is no count that could reach three, so an id beyond the table is printed
    // each time it comes.
    message(WARN, 5000, "new", "the 257th");
    message(WARN, 5000, "new", "the 257th again");
    for (int i = 0; i < 3; i++) message(WARN, 1000, "id", "first id");
  });
  // The first id was logged once while filling; two more lines, the 4th is quiet.
  EXPECT_EQ(log, "[vk] the 257th\n[vk] the 257th again\n[vk] first id\n[vk] first id\n");
  EXPECT_EQ(vk_validation_distinct(), 256);
  EXPECT_EQ(vk_validation_count(5000), 0u);
  // One message from the filling and three from the loop; the quiet fourth still counts.
  EXPECT_EQ(vk_validation_count(1000), 4u);
}

// Reports one bind or unbind the way the driver does: the address range hangs on pNext and the
// single object names its owner. All three structures are locals, so va_cb has to take what it
// needs before it returns.
void bind(uint64_t base, uint64_t size, uint64_t handle, VkObjectType type, bool unbind) {
  VkDeviceAddressBindingCallbackDataEXT b{VK_STRUCTURE_TYPE_DEVICE_ADDRESS_BINDING_CALLBACK_DATA_EXT};
  b.baseAddress = base;
  b.size = size;
  b.bindingType = unbind ? VK_DEVICE_ADDRESS_BINDING_TYPE_UNBIND_EXT : VK_DEVICE_ADDRESS_BINDING_TYPE_BIND_EXT;
  VkDebugUtilsObjectNameInfoEXT obj{VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
  obj.objectType = type;
  obj.objectHandle = handle;
  VkDebugUtilsMessengerCallbackDataEXT d{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT};
  d.pNext = &b;
  d.objectCount = 1;
  d.pObjects = &obj;
  EXPECT_EQ(va_cb(VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT, VK_DEBUG_UTILS_MESSAGE_TYPE_DEVICE_ADDRESS_BINDING_BIT_EXT,
                  &d, nullptr),
            VK_FALSE);
}

// A fake of the driver's fault query.
struct fake_fault {
  uint32_t addresses = 0;
  // Room for 20, four more than the report prints, so that its limit can be tested.
  VkDeviceFaultAddressInfoEXT address[20] = {};
  uint32_t vendors = 0;
  VkDeviceFaultVendorInfoEXT vendor[2] = {};
  const char *description = "";
  bool fail = false;
  // Queries since the last use_fake; handing over a fresh fake_fault sets it back to 0.
  int calls = 0;
};
fake_fault g_fake;

// Follows Vulkan's two-call pattern: without info it only tells the counts, with info it fills the
// caller's arrays up to the counts passed in. An error is returned before either is touched.
VKAPI_ATTR VkResult VKAPI_CALL fake_query(VkDevice, VkDeviceFaultCountsEXT *counts, VkDeviceFaultInfoEXT *info) {
  g_fake.calls++;
  if (g_fake.fail) return VK_ERROR_OUT_OF_HOST_MEMORY;
  if (!info) {
    counts->addressInfoCount = g_fake.addresses;
    counts->vendorInfoCount = g_fake.vendors;
    // Claims a vendor binary on purpose, so that the check in the second call means something: the
    // caller must set this size back to 0 because it supplies no buffer for it.
    counts->vendorBinarySize = 4096;
    return VK_SUCCESS;
  }
  EXPECT_EQ(counts->vendorBinarySize, 0u);
  snprintf(info->description, sizeof info->description, "%s", g_fake.description);
  // Never writes past the caller's room. With 20 addresses and room for 16, it copies 16 and
  // answers VK_INCOMPLETE, which the report must still treat as usable data.
  const uint32_t na = counts->addressInfoCount < g_fake.addresses ? counts->addressInfoCount : g_fake.addresses;
  for (uint32_t i = 0; i < na; i++) info->pAddressInfos[i] = g_fake.address[i];
  for (uint32_t i = 0; i < g_fake.vendors && i < counts->vendorInfoCount; i++) info->pVendorInfos[i] = g_fake.vendor[i];
  return na < g_fake.addresses ? VK_INCOMPLETE : VK_SUCCESS;
}

// Installs a copy of f, so later changes to f take effect only after another call. It also turns
// both switches on; a case that wants one off must clear it afterwards.
void use_fake(const fake_fault &f) {
  g_fake = f;
  g_fault_info_fn = fake_query;
  g_fault_ext = 1;
  g_va_report = 1;
}

constexpr uint64_t MB = 1 << 20;

TEST_F(Fault, BigBindingsAreKeptWhileBoundAndTheRingRemembersAll) {
  bind(0x100000000, 32 * MB, 0xB1, VK_OBJECT_TYPE_BUFFER, false);
  bind(0x200000000, 128 * MB, 0xA2, VK_OBJECT_TYPE_IMAGE, false);
  // This handle is the one vk_is_heap_import accepts, so the address is also given as a guest
  // address: offset 0x1000 into the buffer becomes 0x7240001000.
  bind(0x300000000, 64 * MB, 0xBEEF, VK_OBJECT_TYPE_BUFFER, false);
  // Takes a place in the ring as the newest event, which is why the import before it is reported
  // as 1 bindings ago and the first buffer as 3.
  bind(0x400000000, 64 * MB, 0xC3, VK_OBJECT_TYPE_DEVICE_MEMORY, false);
  fake_fault f;
  f.description = "page fault in a shader";
  f.addresses = 5;
  f.address[0] = {VK_DEVICE_FAULT_ADDRESS_TYPE_WRITE_INVALID_EXT, 0x200000010, 0xFFF};
  f.address[1] = {VK_DEVICE_FAULT_ADDRESS_TYPE_READ_INVALID_EXT, 0x100000020, 0};
  f.address[2] = {VK_DEVICE_FAULT_ADDRESS_TYPE_READ_INVALID_EXT, 0x300001000, 0};
  f.address[3] = {VK_DEVICE_FAULT_ADDRESS_TYPE_INSTRUCTION_POINTER_FAULT_EXT, 0x400000000, 0};
  // A type outside the enum, printed as a question mark. No binding covers address 0x5, so no
  // lookup line follows.
  f.address[4] = {(VkDeviceFaultAddressTypeEXT)9, 0x5, 0};
  f.vendors = 1;
  snprintf(f.vendor[0].description, sizeof f.vendor[0].description, "MMU fault");
  f.vendor[0].vendorFaultCode = 0x21;
  f.vendor[0].vendorFaultData = 0x1234;
  use_fake(f);
  // The raw addresses come first, then the lookups for each address, then the vendor records. Only
  // the 128 MB image gets an "inside" line; the 32 MB buffer is found through the ring alone.
  EXPECT_EQ(stderr_of(vk_device_fault_report),
            "[vk] device fault: page fault in a shader\n"
            "[vk]   address write invalid 0x200000010 (precision 0xfff)\n"
            "[vk]   address read invalid 0x100000020 (precision 0)\n"
            "[vk]   address read invalid 0x300001000 (precision 0)\n"
            "[vk]   address ip valid 0x400000000 (precision 0)\n"
            "[vk]   address ? 0x5 (precision 0)\n"
            "[vk]   0x200000010: inside a bound image of 128 MB, +0x10\n"
            "[vk]   0x200000010: bound image 0x200000000-0x208000000, 2 bindings ago\n"
            "[vk]   0x100000020: bound buffer 0x100000000-0x102000000, 3 bindings ago\n"
            "[vk]   0x300001000: the guest heap import, guest address 0x7240001000\n"
            "[vk]   0x300001000: bound buffer 0x300000000-0x304000000, 1 bindings ago\n"
            "[vk]   vendor: MMU fault (code 0x21 data 0x1234)\n");

  // The unbind removes the big binding; the ring names both events.
  bind(0x200000000, 128 * MB, 0xA2, VK_OBJECT_TYPE_IMAGE, true);
  vk_fault_reset_for_test();  // forgets the bindings as well: record them again
  bind(0x200000000, 128 * MB, 0xA2, VK_OBJECT_TYPE_IMAGE, false);
  bind(0x200000000, 128 * MB, 0xA2, VK_OBJECT_TYPE_IMAGE, false);  // a second bind is not a second entry
  bind(0x200000000, 128 * MB, 0xA2, VK_OBJECT_TYPE_IMAGE, true);
  f.addresses = 1;
  f.vendors = 0;
  use_fake(f);
  // One unbind is enough to drop the "inside" line even after two binds. The ring still lists all
  // three events, newest first.
  EXPECT_EQ(stderr_of(vk_device_fault_report),
            "[vk] device fault: page fault in a shader\n"
            "[vk]   address write invalid 0x200000010 (precision 0xfff)\n"
            "[vk]   0x200000010: unbound image 0x200000000-0x208000000, 0 bindings ago\n"
            "[vk]   0x200000010: bound image 0x200000000-0x208000000, 1 bindings ago\n"
            "[vk]   0x200000010: bound image 0x200000000-0x208000000, 2 bindings ago\n");
}

TEST_F(Fault, RingShowsAtMostFourAndForgetsBeyond4096) {
  for (int i = 0; i < 6; i++) bind(0x1000, 4096, 0x10 + i, VK_OBJECT_TYPE_BUFFER, false);
  // More than 4096 further bindings push out the six at 0x1000. The last one starts at 0x900000000
  // + 0x1387 * 0x1000 = 0x901387000.
  for (int i = 0; i < 5000; i++) bind(0x900000000 + i * 4096ull, 4096, 1, VK_OBJECT_TYPE_BUFFER, false);
  fake_fault f;
  f.addresses = 2;
  f.address[0] = {VK_DEVICE_FAULT_ADDRESS_TYPE_READ_INVALID_EXT, 0x1000, 0};
  f.address[1] = {VK_DEVICE_FAULT_ADDRESS_TYPE_READ_INVALID_EXT, 0x900000000 + 4999 * 4096ull, 0};
  use_fake(f);
  const std::string log = stderr_of(vk_device_fault_report);
  // The search includes ": bound" because the address line prints 0x1000 in any case.
  EXPECT_EQ(log.find("0x1000: bound"), std::string::npos) << log;  // written over by later bindings
  EXPECT_NE(log.find("0x901387000: bound buffer 0x901387000-0x901388000, 0 bindings ago\n"), std::string::npos)
      << log;

  vk_fault_reset_for_test();
  // Nothing is overwritten this time and all six bindings cover the address, so only the limit per
  // address can bring the lines down to four.
  for (int i = 0; i < 6; i++) bind(0x1000, 4096, 0x10 + i, VK_OBJECT_TYPE_BUFFER, false);
  use_fake(f);
  const std::string four = stderr_of(vk_device_fault_report);
  size_t n = 0;
  for (size_t at = four.find("0x1000: bound"); at != std::string::npos; at = four.find("0x1000: bound", at + 1)) n++;
  EXPECT_EQ(n, 4u) << four;
}

TEST_F(Fault, ReportOnlyOnceOnlyWithTheExtensionAndAtMost16Addresses) {
  fake_fault f;
  f.description = "lost";
  f.addresses = 20;
  for (uint32_t i = 0; i < 20; i++) f.address[i] = {VK_DEVICE_FAULT_ADDRESS_TYPE_NONE_EXT, 0x100u * i, 0};
  use_fake(f);
  // Must follow use_fake, which turns the extension on. The silent call neither queries the driver
  // nor uses up the one report, as the next call shows.
  g_fault_ext = 0;
  EXPECT_EQ(stderr_of(vk_device_fault_report), "");
  EXPECT_EQ(g_fake.calls, 0);

  g_fault_ext = 1;
  const std::string first = stderr_of(vk_device_fault_report);
  size_t lines = 0;
  for (char c : first) lines += c == '\n';
  EXPECT_EQ(lines, 17u) << first;  // the description and 16 addresses
  // The addresses are 0x100 apart, so the sixteenth is 0xf00 and the first one left out is 0x1000.
  EXPECT_NE(first.find("[vk]   address none 0xf00 (precision 0)\n"), std::string::npos) << first;
  EXPECT_EQ(first.find("0x1000 "), std::string::npos) << first;
  EXPECT_EQ(stderr_of(vk_device_fault_report), "");  // a second loss says nothing more

  // Allows another report; without it the failing query would print nothing either.
  vk_fault_reset_for_test();
  f.fail = true;
  use_fake(f);
  EXPECT_EQ(stderr_of(vk_device_fault_report), "[vk] device fault: no info\n");
}

TEST_F(Fault, DeviceLostTraceKeepsTheLast64Lines) {
  // Without the variable, notes are dropped and the dump leaves out even its heading.
  unsetenv("CORVHOST_VK_DEVLOST_TRACE");
  dl_note("submit %d", 1);
  EXPECT_EQ(stderr_of(vk_devlost_dump), "");

  vk_fault_reset_for_test();
  setenv("CORVHOST_VK_DEVLOST_TRACE", "1", 1);
  for (int i = 0; i < 70; i++) dl_note("submit %d", i);
  // The pointer is made up, so it may be printed but not read through.
  vk_dl_note_upload(reinterpret_cast<const void *>(0x1234), 64, 32, 2);
  // A line keeps 127 characters, so 300 are cut to that length.
  dl_note("%s", std::string(300, 'y').c_str());
  std::string want = "[vk] last GPU operations before the device loss (oldest first):\n";
  // 70 submits, one upload and one long line make 72 notes; the oldest eight fall out and the list
  // starts at submit 8.
  for (int i = 8; i < 70; i++) want += "[vk]   submit " + std::to_string(i) + "\n";
  want += "[vk]     upload 0x1234 64x32 lv2\n";
  want += "[vk]   " + std::string(127, 'y') + "\n";
  EXPECT_EQ(stderr_of(vk_devlost_dump), want);
  // The environment belongs to the process, so later cases would otherwise run with the trace on.
  unsetenv("CORVHOST_VK_DEVLOST_TRACE");
}

}  // namespace
