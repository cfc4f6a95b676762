/*
 * Helpers for logging tensor records, removing file trees, reading the wall clock and computing
 * MD5 digests. The dump functions bound the counts and names of a record before they read its
 * arrays, and turn its codes into text through the name tables. removePath hands over to a
 * recursive walk that works on open directories, and md5_hex drives one local Md5 object through
 * update and then finish. No state is kept between calls.
 */
#include "tensor_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "server_log.h"

namespace {

constexpr const char* kUnknown = "UNKNOW";
// In this and the next two tables the position of a name is its code, so entries must stay in the
// order of the codes; one inserted in the middle would rename all after it.
constexpr const char* kFormatNames[] = {"NCHW", "NHWC", "NC1HWC2", "UNDEFINED"};
constexpr const char* kTypeNames[] = {"FP32",   "FP16",  "INT8",   "UINT8", "INT16",
                                      "UINT16", "INT32", "UINT32", "INT64", "BOOL"};
constexpr const char* kQntNames[] = {"NONE", "DFP", "AFFINE"};

// N is deduced from the table, so the bound follows when a name is added. The code is unsigned and
// one comparison is enough: format 3 is the last known one, 4 gives the fallback.
template <size_t N>
const char* name_of(const char* const (&names)[N], uint32_t code) {
    return code < N ? names[code] : kUnknown;
}

// The record's own name field may lack its terminator; never read past the field.
int name_width(const char* name, size_t capacity) {
    // An int because the precision of "%.*s" is read as one.
    return static_cast<int>(strnlen(name, capacity));
}

// A count read from a record, bounded by what the record holds.
uint32_t bounded(uint32_t count, uint32_t capacity) {
    return count < capacity ? count : capacity;
}

// Appends to a fixed text buffer; a text that would not fit is cut at the buffer's end.
class BoundedText {
  public:
    // `fmt` must take exactly one int. One character is always kept for the terminator, and when
    // only that is left further text is dropped.
    void append(const char* fmt, int value) {
        if (used_ + 1 >= sizeof(text_)) return;
        int n = snprintf(text_ + used_, sizeof(text_) - used_, fmt, value);
        if (n < 0) return;
        // snprintf returns the length the whole text would have had, which may pass the end. With
        // 125 characters used, a text of 6 gives 131 although only 2 fitted; the clamp brings it
        // to 127, and later calls then return at once.
        used_ += static_cast<size_t>(n);
        if (used_ >= sizeof(text_)) used_ = sizeof(text_) - 1;
    }
    const char* c_str() const { return text_; }

  private:
    // Zeroed, so the text is a valid empty string before the first append.
    char text_[128] = {};
    size_t used_ = 0;
};

// Removes `name` relative to the open directory `dir_fd`. Children are named relative to
// their own open parent, so no path is ever built (no length limit) and a directory that
// is swapped for a symbolic link while the tree is walked is not followed.
int remove_at(int dir_fd, const char* name) {
    struct stat st;
    // The entry itself is examined, not what a link points to, so a symbolic link is removed and
    // its target stays.
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Nothing there: no entry, or a path through something that is no directory.
        if (errno == ENOENT || errno == ENOTDIR) return 0;
        SLOGE("get directory stat error");
        return -1;
    }
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
        unlinkat(dir_fd, name, 0);
        return 0;
    }
    // Sockets, pipes and devices are left in place, so the directory that holds one is not empty
    // and stays as well.
    if (!S_ISDIR(st.st_mode)) {
        SLOGE("Unknow file type!");
        return 0;
    }
    // The entry may have changed since it was examined: the flags make the open fail unless it is
    // still a real directory. When it cannot be opened the removal below is still tried, which is
    // enough for an empty directory.
    int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        DIR* dir = fdopendir(fd);
        // On success the stream owns the descriptor and closedir closes it; on failure it is still
        // ours to close.
        if (dir == nullptr) {
            close(fd);
        } else {
            while (struct dirent* entry = readdir(dir)) {
                // Following ".." would lead the walk out of the tree and into the parent.
                if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
                    continue;
                }
                // The result is dropped, so an entry that fails does not stop its siblings. Each
                // level keeps its directory open while its children are removed, one descriptor
                // per level of depth.
                remove_at(dirfd(dir), entry->d_name);
            }
            closedir(dir);
        }
    }
    // Comes after the children, as only an empty directory can be removed. Its result is not
    // looked at: a return of 0 does not prove that the path is gone.
    unlinkat(dir_fd, name, AT_REMOVEDIR);
    return 0;
}

// MD5 message digest (RFC 1321).
class Md5 {
  public:
    // Between calls, block_ holds the total_ % 64 bytes that do not yet make a full block. With 60
    // bytes waiting, 10 new ones are split: 4 complete the block, which is transformed, and 6 wait
    // at its start.
    void update(const void* data, size_t length) {
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        size_t used = static_cast<size_t>(total_ % 64);
        total_ += length;
        if (used != 0) {
            size_t take = length < 64 - used ? length : 64 - used;
            memcpy(block_ + used, bytes, take);
            bytes += take;
            length -= take;
            // Still not full. Going on would let the copy at the end overwrite the start of
            // block_.
            if (used + take < 64) return;
            transform(block_);
        }
        for (; length >= 64; bytes += 64, length -= 64) transform(bytes);
        memcpy(block_, bytes, length);
    }

    void finish(uint8_t digest[16]) {
        // Taken before the padding, because update counts the padding bytes into total_ as well.
        uint64_t bits = total_ * 8;
        static const uint8_t kPad[64] = {0x80};
        size_t used = static_cast<size_t>(total_ % 64);
        // Pads to 56 bytes past a block boundary, so that the 8 length bytes complete the last
        // block and it is transformed. 3 waiting bytes get 53 of padding; 60 get 60, which spills
        // into one more block. At most 64 are needed, the size of kPad. The object cannot be used
        // for another digest afterwards.
        update(kPad, used < 56 ? 56 - used : 120 - used);
        uint8_t length_bytes[8];
        // MD5 stores the bit count, and the state words below, with the lowest byte first.
        for (int i = 0; i < 8; ++i) length_bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
        update(length_bytes, 8);
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j)
                digest[4 * i + j] = static_cast<uint8_t>(state_[i] >> (8 * j));
        }
    }

  private:
    // n must be from 1 to 31, as a shift by 32 is undefined; the values in kShift run from 4 to
    // 23.
    static uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

    void transform(const uint8_t* block) {
        static constexpr uint32_t kK[64] = {
            0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
            0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
            0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
            0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
            0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
            0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
            0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
            0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
            0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
            0xeb86d391};
        static constexpr int kShift[64] = {
            7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
            14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
            4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};
        uint32_t m[16];
        // Built from single bytes, so the words come out the same on any byte order and `block`
        // needs no alignment.
        for (int i = 0; i < 16; ++i) {
            m[i] = static_cast<uint32_t>(block[4 * i]) |
                   static_cast<uint32_t>(block[4 * i + 1]) << 8 |
                   static_cast<uint32_t>(block[4 * i + 2]) << 16 |
                   static_cast<uint32_t>(block[4 * i + 3]) << 24;
        }
        uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
        for (int i = 0; i < 64; ++i) {
            uint32_t f;
            int g;
            // Each group of 16 steps has its own mixing function and its own order of message
            // words: step 16 takes word (5 x 16 + 1) % 16 = 1, step 32 word (3 x 32 + 5) % 16 = 5.
            if (i < 16) {
                f = (b & c) | (~b & d);
                g = i;
            } else if (i < 32) {
                f = (d & b) | (~d & c);
                g = (5 * i + 1) % 16;
            } else if (i < 48) {
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
            } else {
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
            }
            // The four values move on by one place. The order matters: c takes the old b before b
            // changes, and a is replaced last because the sum for b still needs it.
            uint32_t next = d;
            d = c;
            c = b;
            b = b + rotl(a + f + kK[i] + m[g], kShift[i]);
            a = next;
        }
        // The block's result is added to the state it started from, which chains the blocks
        // together.
        state_[0] += a;
        state_[1] += b;
        state_[2] += c;
        state_[3] += d;
    }

    uint32_t state_[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    uint64_t total_ = 0;
    uint8_t block_[64] = {};
};

// This clock follows the system time and jumps when that is set, so a difference of two readings
// can even be negative.
timeval wall_clock() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return tv;
}

}  // namespace

const char* get_format_string(uint32_t fmt) {
    return name_of(kFormatNames, fmt);
}
const char* get_type_string(uint32_t type) {
    return name_of(kTypeNames, type);
}
const char* get_qnt_type_string(uint32_t qnt_type) {
    return name_of(kQntNames, qnt_type);
}

// Known codes pass unchanged. Others are logged and become 255, which lies outside the name tables
// and so prints as the unknown name.
uint32_t mapQntType(uint32_t qnt_type) {
    if (qnt_type <= QVNN_TENSOR_QNT_AFFINE) return qnt_type;
    SLOGE("Unknow qnt type:%d\n", qnt_type);
    return 255;
}

uint32_t mapDataType(uint32_t type) {
    if (type <= QVNN_TENSOR_BOOL) return type;
    SLOGE("Unknow data type:%d\n", type);
    return 255;
}

void dumpTensorAttr(const TensorAttr* attr) {
    if (attr == nullptr) return;
    BoundedText dims;
    // Limits the loop only; the log line below prints the record's own count, so an impossible one
    // stays visible.
    uint32_t n_dims = bounded(attr->n_dims, QVNN_MAX_DIMS);
    for (uint32_t i = 0; i < n_dims; ++i) {
        dims.append(i + 1 < n_dims ? "%d, " : "%d", static_cast<int32_t>(attr->dims[i]));
    }
    SLOGD(
        "  index=%d, name=%.*s, n_dims=%d, dims=[%s], n_elems=%d, size=%d, w_stride = %d, "
        "size_with_stride = %d, fmt=%s, type=%s, qnt_type=%s, zp=%d, scale=%f\n",
        attr->index, name_width(attr->name, sizeof(attr->name)), attr->name, attr->n_dims,
        dims.c_str(), attr->n_elems, attr->size, attr->w_stride, attr->size_with_stride,
        get_format_string(attr->fmt), get_type_string(attr->type),
        get_qnt_type_string(attr->qnt_type), attr->zp, static_cast<double>(attr->scale));
}

void dumpShapeRange(const ShapeRange* range) {
    if (range == nullptr) return;
    // Grows as needed, since a range can have many rows. Two rows of two dims read "[1, 3],[2,
    // 3]", and the log format adds the outer brackets.
    std::string text;
    uint32_t rows = bounded(range->shape_number, QVNN_MAX_SHAPE_NUM);
    uint32_t n_dims = bounded(range->n_dims, QVNN_MAX_DIMS);
    // The longest text is "4294967295, " with 12 characters and the terminator.
    char number[16];
    for (uint32_t s = 0; s < rows; ++s) {
        text += s == 0 ? "[" : ",[";
        for (uint32_t d = 0; d < n_dims; ++d) {
            snprintf(number, sizeof(number), d + 1 < n_dims ? "%u, " : "%u", range->range[s][d]);
            text += number;
        }
        text += "]";
    }
    SLOGD("  index=%d, name=%.*s, shape_number=%d, n_dims = %d, range=[%s], fmt = %s\n",
          range->index, name_width(range->name, sizeof(range->name)), range->name,
          range->shape_number, range->n_dims, text.c_str(), get_format_string(range->fmt));
}

int removePath(const char* path) {
    if (path == nullptr) return 0;
    // A relative path starts at the current working directory; an absolute one ignores the
    // descriptor.
    return remove_at(AT_FDCWD, path);
}

int64_t now_ms() {
    timeval tv = wall_clock();
    // Widened before the multiplication, so the product is 64-bit whatever the width of tv_sec.
    // Parts of a millisecond are cut off.
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int64_t now_us() {
    timeval tv = wall_clock();
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

std::unique_ptr<char[]> md5_hex(const void* data, int32_t length) {
    uint8_t digest[16];
    Md5 md5;
    // The length is tested before the cast, which would turn a negative one into a huge size. Null
    // data or a length of 0 or less gives the digest of no bytes, not an error.
    if (data != nullptr && length > 0) md5.update(data, static_cast<size_t>(length));
    md5.finish(digest);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::unique_ptr<char[]> text(new char[33]);
    for (int i = 0; i < 16; ++i) {
        // High half of the byte first: 0xAF becomes "AF". The 33rd character is the terminator.
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
    text[32] = '\0';
    return text;
}
