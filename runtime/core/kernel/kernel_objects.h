// Kernel objects and handles: the console kernel's objects kept on the host
// (threads, events, IPC sessions, shared and transfer memory), the one table
// of handles through which the game names them, the sorted table of guest
// memory regions the game has been given, the kernel lock and the console
// result codes the kernel answers with.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// Console result codes: description << 9 | module; 0 is success.
enum : uint32_t {
  KRESULT_OK = 0,
  KRESULT_OUT_OF_MEMORY = 0xD001,
  KRESULT_INVALID_HANDLE = 0xE401,
  KRESULT_TIMED_OUT = 0xEA01,
  KRESULT_CANCELLED = 0xEC01,
  KRESULT_UNKNOWN_VALUE = 0xF001,
  KRESULT_NOT_FOUND = 0xF201,
  KRESULT_INVALID_STATE = 0xFA01,
  KRESULT_SERVICE_NOT_ALLOWED = 0x1015,
};

enum : uint32_t {
  KHANDLE_CURRENT_THREAD = 0xFFFF8000u,
  KHANDLE_BASE = 0x100u,
  KHANDLE_SLOTS = 4096u,  // slot 0 is never given out
};

enum kobject_kind : uint32_t {
  KOBJ_THREAD = 1,
  KOBJ_EVENT = 2,
  KOBJ_SESSION = 3,
  KOBJ_SHARED_MEMORY = 4,
  KOBJ_TRANSFER_MEMORY = 5,
};

// Common header of every object.
struct kobject {
  uint32_t kind;
  uint32_t handle_count;  // table slots naming it; nothing frees it at 0
  uint8_t signalled;      // what WaitSynchronization tests
};

struct kevent : kobject {};

struct ksession : kobject {
  void *service;  // the service object of the IPC layer
  void *domain;   // null until the session becomes a domain
};

struct kshared_memory;
typedef void (*kshared_map_fn)(kshared_memory *obj);

struct kshared_memory : kobject {
  uint64_t size;
  uint64_t addr;  // where the game mapped it; 0 until mapped
  kshared_map_fn map_cb;
};

struct ktransfer_memory : kobject {
  uint64_t addr;
  uint64_t size;
};

// Region table entry. Types are the console's memory states, permissions its
// bits (1 read, 2 write, 4 execute).
struct kregion {
  uint64_t base;
  uint64_t size;
  uint32_t type;
  uint32_t perm;
};

enum : uint32_t {
  KMEM_CODE = 3,
  KMEM_DATA = 4,
  KMEM_HEAP = 5,
  KMEM_SHARED = 6,
  KMEM_PHYSICAL = 7,
  KMEM_STACK = 11,
  KMEM_THREAD_LOCAL = 12,
};
enum : uint32_t { KPERM_R = 1, KPERM_W = 2, KPERM_X = 4, KPERM_RW = 3, KPERM_RX = 5 };
enum { KREGION_MAX = 1024 };

// The kernel lock: handles, signalled flags, thread wait fields and lists,
// thread ids, thread-local blocks and the trace ring. Services that signal
// events take it around kernel_signal. Never held across a guest call.
extern pthread_mutex_t g_klock;

// Table handle for the object in the lowest free slot; takes g_klock itself
// (the caller must not hold it). Fatal "out of handles" when all are in use.
uint32_t kernel_new_handle(kobject *obj);
// Caller holds g_klock (or accepts a racy read). 0xFFFF8000 names the
// calling guest thread (null on a host thread); other values outside
// 0x101..0x10FF, and empty slots, give null.
kobject *handle_get(uint32_t handle);
// Empties the slot of a table handle and lowers the object's count; nothing
// for other values. Caller holds g_klock.
void kernel_close_handle_locked(uint32_t handle);
// Sets the flag and wakes every thread inside WaitSynchronization. Caller
// holds g_klock.
void kernel_signal(kobject *obj);
// A clear event without handles.
kevent *kernel_create_event(void);
// A clear event with a writable and a readable handle.
kevent *kernel_create_event_pair(uint32_t *writable, uint32_t *readable);
// A shared-memory object and its handle; map_cb runs when the game maps it.
kshared_memory *kernel_create_shared_memory(uint64_t size, kshared_map_fn map_cb, uint32_t *handle);
// A transfer-memory object and its handle.
ktransfer_memory *kernel_create_transfer_memory(uint64_t addr, uint64_t size, uint32_t *handle);

// Size last set by SetHeapSize (0 after a reset).
uint64_t kernel_heap_size(void);
// Sets the heap: the region at the heap base is replaced. False (nothing
// changed) above the limit.
bool kernel_set_heap_size(uint64_t size);
// Copies, in table order, up to max writable regions that are neither stack
// nor thread-local memory. Returns the count copied.
extern "C" int kernel_data_regions(uint64_t *bases, uint64_t *sizes, int max);

// Region table. Adding commits the range; more than 1024 entries is fatal
// "too many regions". Removing takes out the first entry with that exact base.
void region_add(uint64_t base, uint64_t size, uint32_t type, uint32_t perm);
void region_remove(uint64_t base);
// The region containing addr, or the free gap around it (type and permission
// 0, reaching 0x8000000000 above the last region).
kregion region_query(uint64_t addr);
// Snapshot of the table for diagnostics and tests; returns the count.
int region_snapshot(kregion *out, int max);

// Boot: commits and registers the thread-local area and the modules' regions.
void kernel_init(void);
// After the guest threads stopped: frees the thread records, empties the
// handle and region tables and clears the reboot flag.
void kernel_reset(void);
