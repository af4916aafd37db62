/*
 * Defines the entry-name table, the per-thread slot pointer and the two watched slots, and builds
 * plugin labels whose eight call sites point back at their own label, each label pushed onto the
 * list headed by AllLabels.
 */
#include "core/PluginCalls.h"

#include <pthread.h>

#include <cstring>

const char* const PLUGIN_ENTRY_NAMES[ENTRY_COUNT] = {"Load", "Unload", "Open", "Close",
                                                     "Read", "Write",  "Seek", "IOCTL"};

__thread ThreadSlot* CurrentThreadSlot = nullptr;

ThreadSlot MainThreadSlot("main");
ThreadSlot EventLoopThreadSlot("event loop");

namespace {

// Every label ever made; keeps them reachable for the life of the process.
std::atomic<const PluginLabel*> AllLabels{nullptr};

void CopyCut(char* out, std::size_t size, const char* text) {
  std::size_t length = std::strlen(text);
  if (length >= size) length = size - 1;
  std::memcpy(out, text, length);
  out[length] = '\0';
}

}  // namespace

const PluginLabel* NewPluginLabel(const std::string& filename, const std::string& displayName) {
  auto* label = new PluginLabel;
  CopyCut(label->Filename, sizeof label->Filename, filename.c_str());
  CopyCut(label->DisplayName, sizeof label->DisplayName, displayName.c_str());
  for (int entry = 0; entry < ENTRY_COUNT; ++entry) {
    label->Sites[entry] = PluginCallSite{label, PLUGIN_ENTRY_NAMES[entry]};
  }
  // The push is a load and then a store rather than an exchange, so it relies on labels being made
  // on one thread; the release store publishes the filled label before the list reaches it.
  label->Next = AllLabels.load(std::memory_order_relaxed);
  AllLabels.store(label, std::memory_order_release);
  return label;
}

void NameThread(const char* name, const char* suffix) {
  char text[THREAD_NAME_SIZE];
  std::size_t tail = std::strlen(suffix);
  if (tail >= sizeof text) tail = sizeof text - 1;
  std::size_t head = std::strlen(name);
  // The suffix keeps its length and only the name is cut: "recorder-camera" (15) with suffix " r"
  // (2) gives head 16 - 1 - 2 = 13, so 15 characters plus the NUL.
  if (head + tail >= sizeof text) head = sizeof text - 1 - tail;
  std::memcpy(text, name, head);
  std::memcpy(text + head, suffix, tail);
  text[head + tail] = '\0';
  pthread_setname_np(pthread_self(), text);
}
