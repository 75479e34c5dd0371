/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Ownership of what g_autoptr/g_autofree do not cover: the tree's unique_ptr deleters and
// move-only holders of a descriptor and of a memory mapping. GLib types on the stack use
// g_autoptr/g_autofree/g_steal_pointer; these are for members, containers and C++ code
// that hands ownership on.
#ifndef VELMORA_COMMON_OWNERSHIP_H
#define VELMORA_COMMON_OWNERSHIP_H

#include <glib-object.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <utility>

// As in velmora_common/ptz_serialize.h; declared here so that libraries that do not link
// libvelmora_common can include this header.
extern "C" void ptz_serialize_view_free(GArray *view);

namespace velmora {

// A deleter that releases with Free, for a library's own release function:
// std::unique_ptr<ScWriter, velmora::FreeWith<sc_writer_free>>.
template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T *pointer) const {
    Free(pointer);
  }
};

// A byte array that owns its data (ptz_serialize_create_array, g_array_new).
struct ByteArrayFree {
  void operator()(GArray *array) const { g_array_free(array, TRUE); }
};
using ByteArrayPtr = std::unique_ptr<GArray, ByteArrayFree>;

// A view made by ptz_serialize_view: the array only, not the bytes it points at.
struct SerializeViewFree {
  void operator()(GArray *view) const { ptz_serialize_view_free(view); }
};
using SerializeViewPtr = std::unique_ptr<GArray, SerializeViewFree>;

// One reference to a GObject.
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

// Memory from g_malloc and friends.
struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
template <typename T>
using GFreePtr = std::unique_ptr<T, GFree>;

// A file descriptor, closed when the holder goes; -1 holds nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over; the holder then holds nothing.
  int release() { return std::exchange(fd_, -1); }
  // Closes what is held (close is not retried: on Linux the descriptor is gone either way).
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A region from mmap, unmapped when the holder goes; nullptr holds nothing.
class UniqueMapping {
 public:
  UniqueMapping() = default;
  UniqueMapping(void *base, size_t size)
      : base_(base == MAP_FAILED ? nullptr : base), size_(size) {}
  UniqueMapping(UniqueMapping &&other) noexcept
      : base_(std::exchange(other.base_, nullptr)), size_(other.size_) {}
  UniqueMapping &operator=(UniqueMapping &&other) noexcept {
    reset();
    base_ = std::exchange(other.base_, nullptr);
    size_ = other.size_;
    return *this;
  }
  UniqueMapping(const UniqueMapping &) = delete;
  UniqueMapping &operator=(const UniqueMapping &) = delete;
  ~UniqueMapping() { reset(); }

  void *get() const { return base_; }
  bool valid() const { return base_ != nullptr; }
  void *release() { return std::exchange(base_, nullptr); }
  void reset() {
    if (base_ != nullptr) munmap(base_, size_);
    base_ = nullptr;
  }

 private:
  void *base_ = nullptr;
  size_t size_ = 0;
};

}  // namespace velmora

#endif
