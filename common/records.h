// Records that cross a socket or a thread boundary, with their exact byte
// layouts (pinned below at compile time; doc/wire.md has the offset tables).
//
// Numbers are in the host's byte order (little-endian on the system's x86-64
// hosts); IPv4 addresses (node_id_t) are in network order, as inet_pton
// stores them. Plain data only: no constructors, no virtuals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// One IPv4 address, 4 bytes in network byte order.
using node_id_t = uint32_t;

// 255.255.255.255: in a file reference, "this machine".
constexpr node_id_t kBroadcastId = 0xFFFFFFFFu;

// Directory selectors of a file reference (values cross the wire).
constexpr uint8_t kDirImages = 1;
constexpr uint8_t kDirKeys = 2;

constexpr size_t kFileNameBytes = 39;  // NUL-terminated, at most 38 characters

// Reference to one file on one machine: 48 bytes.
struct file_ref_t {
  node_id_t owner;            // 0-3   depot address, or this worker / broad_cast
  uint32_t size;              // 4-7   file length in bytes
  uint8_t directory;          // 8     1 images, 2 key files
  char name[kFileNameBytes];  // 9-47  NUL-terminated file name
};

// Node header, at the head of every worker-to-master datagram: 16 bytes.
struct node_header_t {
  node_id_t id;           // 0-3   the worker's own address (key ID)
  uint32_t max_size;      // 4-7   key MAX_SIZE, only announced
  uint8_t type;           // 8     key TYPE, low 8 bits
  uint8_t compute_power;  // 9     key COMPUTE_POWER, low 8 bits
  uint8_t status;         // 10    always 0
  uint8_t reserved[5];    // 11-15 0
};

// Job states (values of job_t::state).
enum job_state : uint16_t {
  kJobReceived = 11,   // received, image not yet loaded
  kJobLoaded = 13,     // image loaded into buffer
  kJobNotLoaded = 14,  // image could not be loaded
  kJobDone = 20,       // key points extracted
  kJobFailed = 21,     // extraction failed
  kJobReported = 22,   // completion reported to the master
};

// Job record of the worker's ring: 120 bytes. Bytes 0-95 and 104-119 arrive
// from the master as the first 120 bytes of a job datagram; the worker
// overwrites buffer, buffer_size, master_index and state.
struct job_t {
  file_ref_t image;       // 0-47    the image to process
  file_ref_t keys;        // 48-95   where the key file goes
  char* buffer;           // 96-103  image bytes loaded by the prefetcher
  uint16_t unused0;       // 104-105
  uint16_t master_index;  // 106-107 index into masters of the report target
  uint16_t job_ref;       // 108-109 echoed in every report
  uint16_t lifr;          // 110-111 echoed in every report
  uint16_t job_aux;       // 112-113 echoed in every report
  uint16_t state;         // 114-115 job_state
  uint32_t buffer_size;   // 116-119 worker's own: length of buffer in bytes
};

// A job datagram is a job_t followed by 16 unused bytes.
constexpr size_t kJobDatagramBytes = 136;
constexpr size_t kJobRecordBytes = 120;

// Message types and report statuses of the worker datagram (cross the wire).
constexpr uint8_t kMsgAdvertisement = 1;
constexpr uint8_t kMsgLoadReport = 2;
constexpr uint8_t kMsgCompletionReport = 3;
constexpr uint8_t kReportLoaded = 1;
constexpr uint8_t kReportNotLoaded = 2;
constexpr uint8_t kReportExtracted = 11;
constexpr uint8_t kReportFailed = 12;

// Every datagram from a worker to a master: 64 bytes.
struct worker_dgram_t {
  node_header_t header;    // 0-15
  uint16_t job_ref;        // 16-17
  uint16_t master_index;   // 18-19
  uint16_t ring_position;  // 20-21 position in the worker's job ring
  uint16_t lifr;           // 22-23
  uint16_t job_aux;        // 24-25
  uint8_t report_status;   // 26    1, 2, 11 or 12
  uint8_t message_type;    // 27    1 advertisement, 2 load, 3 completion
  uint8_t reserved[36];    // 28-63 0
};

// Request types and statuses of the depot message (cross the wire; statuses
// are per service, the same number means different things on each port).
constexpr uint8_t kFileRead = 1;
constexpr uint8_t kFileWrite = 2;
constexpr uint8_t kReadFound = 3;
constexpr uint8_t kReadNotFound = 1;
constexpr uint8_t kReadBadRequest = 2;
constexpr uint8_t kWriteExists = 2;
constexpr uint8_t kWriteBadRequest = 1;
constexpr uint8_t kPartitionDone = 3;
// Partition requests refused with a reply, so that the requester need not
// wait for one: `tiles` 0 and the rest as received.
constexpr uint8_t kPartitionTooMany = 4;       // more tiles than a reply can count
constexpr uint8_t kPartitionNamesTooLong = 5;  // tile names no request could address
constexpr uint8_t kPartitionBadExtent = 6;     // pixels per tile not positive

// Depot transfers move data in pieces of this many bytes.
constexpr size_t kBlockBytes = 4096;

// The message at the head of every depot exchange: 64 bytes.
struct file_msg_t {
  node_id_t sender;  // 0-3   requester's address
  file_ref_t file;   // 4-51  owner, size, directory, name
  uint8_t type;      // 52    1 read, 2 write
  uint8_t status;    // 53    reply code; 0 in requests
  uint16_t spare;    // 54-55 echoed
  int32_t extent;    // 56-59 partition: pixels per tile / first tile length
  uint16_t tiles;    // 60-61 partition reply: number of tiles
  uint16_t unused;   // 62-63
};

static_assert(sizeof(file_ref_t) == 48, "file_ref_t is 48 bytes on the wire");
static_assert(offsetof(file_ref_t, directory) == 8 && offsetof(file_ref_t, name) == 9, "");
static_assert(sizeof(node_header_t) == 16, "node header is 16 bytes on the wire");
static_assert(offsetof(node_header_t, type) == 8 && offsetof(node_header_t, status) == 10, "");
static_assert(sizeof(job_t) == 120, "job_t is 120 bytes");
static_assert(offsetof(job_t, keys) == 48 && offsetof(job_t, buffer) == 96, "");
static_assert(offsetof(job_t, master_index) == 106 && offsetof(job_t, job_ref) == 108, "");
static_assert(offsetof(job_t, lifr) == 110 && offsetof(job_t, job_aux) == 112, "");
static_assert(offsetof(job_t, state) == 114 && offsetof(job_t, buffer_size) == 116, "");
static_assert(sizeof(worker_dgram_t) == 64, "worker datagram is 64 bytes");
static_assert(offsetof(worker_dgram_t, ring_position) == 20, "");
static_assert(offsetof(worker_dgram_t, report_status) == 26, "");
static_assert(offsetof(worker_dgram_t, message_type) == 27, "");
static_assert(sizeof(file_msg_t) == 64, "file_msg_t is 64 bytes");
static_assert(offsetof(file_msg_t, file) == 4 && offsetof(file_msg_t, type) == 52, "");
static_assert(offsetof(file_msg_t, status) == 53 && offsetof(file_msg_t, spare) == 54, "");
static_assert(offsetof(file_msg_t, extent) == 56 && offsetof(file_msg_t, tiles) == 60, "");
static_assert(std::is_trivially_copyable_v<file_ref_t> && std::is_trivially_copyable_v<job_t> &&
                  std::is_trivially_copyable_v<worker_dgram_t> &&
                  std::is_trivially_copyable_v<file_msg_t>,
              "wire records are copied as bytes");
