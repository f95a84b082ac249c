// Allocation of heap objects, one by one or carved out of a result's blocks
// (korvel/value.h: ResultArena).
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <sys/mman.h>
#include <utility>

#include "korvel/value.h"

// Under AddressSanitizer an object released inside a block is marked
// unaddressable, so that a use after its release is still caught although
// the block's memory stays allocated.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KORVEL_POISON(address, bytes) ASAN_POISON_MEMORY_REGION(address, bytes)
#else
#define KORVEL_POISON(address, bytes) ((void)(address), (void)(bytes))
#endif

namespace korvel {

namespace {

// Every object is preceded by the block it lives in (none for one that has
// an allocation of its own) and its size; 16 bytes keep the object as
// aligned as malloc's memory is.
struct alignas(16) Header {
  struct Block* block;
  std::size_t bytes;
};
static_assert(sizeof(Header) == 16);

// A block's count of live objects carries a bias while the arena still
// allocates from it: objects released meanwhile cannot bring it to zero, and
// the allocations are added in one step when the arena moves on (counting
// each with an atomic operation would cost more than the allocation).
constexpr std::uint64_t kFilling = std::uint64_t{1} << 62;

struct alignas(16) Block {
  explicit Block(std::size_t bytes) : size(bytes) {}
  std::atomic<std::uint64_t> live{kFilling};
  std::size_t size;
};

// Blocks grow from 64 KiB, so that a small result costs little, to 2 MiB;
// objects larger than a quarter of the largest block get their own memory.
constexpr std::size_t kFirstBlock = std::size_t{64} << 10;
constexpr std::size_t kLargestBlock = std::size_t{2} << 20;
constexpr std::size_t kLargestInBlock = kLargestBlock / 4;

// The largest blocks are mapped with their pages made at once: one call
// instead of a page fault for every 4 KiB, which for a big result costs about
// as much as making its records. Under AddressSanitizer every block comes
// from malloc, whose memory its leak check scans for pointers (objects in a
// block hold the only pointer to memory of their own).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMapLargestBlocks = false;
#else
constexpr bool kMapLargestBlocks = true;
#endif

void* allocateBlock(std::size_t size) {
  if (!kMapLargestBlocks || size != kLargestBlock) {
    void* memory = std::malloc(size);
    if (!memory) throw std::bad_alloc();
    return memory;
  }
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  return memory;
}

void releaseBlock(Block* block, std::uint64_t count) noexcept {
  if (block->live.fetch_sub(count, std::memory_order_acq_rel) == count) {
    const std::size_t size = block->size;
    block->~Block();
    if (kMapLargestBlocks && size == kLargestBlock)
      munmap(block, size);
    else
      std::free(block);
  }
}

}  // namespace

struct ResultArena::State {
  Block* block = nullptr;
  char* next = nullptr;
  char* end = nullptr;
  std::uint64_t allocated = 0;  // objects carved from the block, not yet counted in it
  std::size_t nextSize = kFirstBlock;

  // Adds the block's objects to its count and drops the filling bias: from
  // now on the last object released frees it.
  void seal() noexcept {
    if (!block) return;
    Block* sealed = std::exchange(block, nullptr);
    sealed->live.fetch_add(allocated, std::memory_order_relaxed);
    allocated = 0;
    releaseBlock(sealed, kFilling);
  }

  void startBlock(std::size_t needed) {
    seal();
    std::size_t size = nextSize;
    while (size < needed + sizeof(Block)) size *= 2;
    void* memory = allocateBlock(size);
    block = new (memory) Block(size);
    next = static_cast<char*>(memory) + sizeof(Block);
    end = static_cast<char*>(memory) + size;
    if (nextSize < kLargestBlock) nextSize *= 2;
  }
};

namespace {
thread_local ResultArena::State* currentArena = nullptr;
}  // namespace

ResultArena::ResultArena() noexcept : state_(new (std::nothrow) State), outer_(currentArena) {
  // Without memory for the state, objects are simply allocated one by one.
  if (state_) currentArena = state_;
}

ResultArena::~ResultArena() {
  if (!state_) return;
  currentArena = outer_;
  state_->seal();
  delete state_;
}

namespace detail {

void* allocateObject(std::size_t bytes) {
  const std::size_t total = (sizeof(Header) + bytes + 15) & ~std::size_t{15};
  ResultArena::State* arena = currentArena;
  if (arena && bytes <= kLargestInBlock) {
    if (static_cast<std::size_t>(arena->end - arena->next) < total) arena->startBlock(total);
    auto* header = new (arena->next) Header{arena->block, bytes};
    arena->next += total;
    ++arena->allocated;
    return header + 1;
  }
  void* memory = std::malloc(sizeof(Header) + bytes);
  if (!memory) throw std::bad_alloc();
  return new (memory) Header{nullptr, bytes} + 1;
}

void deallocateObject(void* memory) noexcept {
  if (!memory) return;
  Header* header = static_cast<Header*>(memory) - 1;
  if (header->block) {
    KORVEL_POISON(memory, header->bytes);
    releaseBlock(header->block, 1);
  } else {
    std::free(header);
  }
}

}  // namespace detail

}  // namespace korvel
