// Container parser: header walk, stream records, frame index and key table.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "stream_plugin/avi_source/hfb.h"
#include "stream_plugin/avi_source/hfb_log.h"

namespace {

// Beyond any real file position, and far enough from the int64_t limit for offset sums.
const uint64_t HFB_LARGEST_POSITION = uint64_t(1) << 62;

uint16_t hfb_rd16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}
// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
// shifted into the sign bit. The bytes 10 27 00 00 give 10000.
uint32_t hfb_rd32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t hfb_rd64(const uint8_t* p)
{
    return hfb_rd32(p) | uint64_t(hfb_rd32(p + 4)) << 32;
}
// width must be 1 to 4, which hfb_parse_key_header checks for the key records. The low byte comes
// first and nothing is sign-extended: FF FF gives 65535.
uint32_t hfb_rdN(const uint8_t* p, int width)
{
    uint32_t v = 0;
    for (int i = 0; i < width; i++) v |= uint32_t(p[i]) << (8 * i);
    return v;
}

// Compares exactly four bytes, so text must have four characters and short names carry their
// blank, as in "AVI " and "rec ".
bool hfb_id_is(const uint8_t* id, const char* text)
{
    return std::memcmp(id, text, 4) == 0;
}

// Results of a chunk handler.
const int HFB_GO_ON = 0;
// Ends the header walk without an error. hfb_parse_list ignores it and goes on with the next
// sub-chunk.
const int HFB_STOP = 1;
const int HFB_REFUSE = -5; // the file is refused

const int64_t HFB_SCRATCH_START = 16 * 1024;
// A multiple of 16, so no 16-byte index entry is split between two reads; one piece holds 2048 of
// them.
const int64_t HFB_INDEX_PIECE = 32 * 1024;

// Stream number from the two decimal digits at the start of a chunk id; -1 otherwise.
int hfb_stream_number(const uint8_t* id)
{
    if (!std::isdigit(id[0]) || !std::isdigit(id[1])) return -1;
    // The result lies between 0 and 99 and so fits the uint8_t of an index entry; callers still
    // have to compare it with the number of streams.
    return (id[0] - '0') * 10 + (id[1] - '0');
}

// A relative seek by 0 reports the position without moving it.
int64_t hfb_position(HfbFile* f)
{
    return SAL_Seek(f->source, 0, SEEK_CUR);
}

// Succeeds only when all n bytes arrive; after a failure dst may be partly filled and the source
// has moved. An n of 0 reads nothing and succeeds.
int hfb_read_exact(HfbFile* f, void* dst, int64_t n)
{
    while (n > 0) {
        // SAL_ReadFull is given an int count, so a larger 64-bit size goes through in pieces of at
        // most 1 GiB.
        int piece = int(std::min<int64_t>(n, 1 << 30));
        int r = SAL_ReadFull(f->source, dst, piece);
        if (r != piece) return -1;
        dst = static_cast<uint8_t*>(dst) + piece;
        n -= piece;
    }
    return 0;
}

// A size from the file must fit in what the source still holds, when the source knows it.
bool hfb_fits_in_source(HfbFile* f, int64_t size)
{
    // With an unknown size nothing can be checked here, and a size that is too large shows up
    // later as a short read.
    if (f->source_size < 0) return true;
    int64_t pos = hfb_position(f);
    return pos >= 0 && size <= f->source_size - pos;
}

// Declared ahead because lists and chunks call each other: a list hands each sub-chunk to
// hfb_parse_chunk, which comes back to the list walkers for a nested list.
int hfb_parse_chunk(HfbFile* f, const uint8_t* id, const uint8_t* body, int64_t size);

// Walks the sub-chunks of a list body; only a refusal of the file is passed on.
int hfb_parse_list(HfbFile* f, const uint8_t* body, int64_t size)
{
    int64_t at = 0;
    while (size - at > 8) {
        const uint8_t* id = body + at;
        int64_t sub = hfb_rd32(body + at + 4);
        // Measured against what is left after the 8-byte header, so the walk stays inside the
        // body: with size 100 and at 40, sub may be 52 at most. What was parsed before the bad
        // chunk is kept.
        if (sub > size - at - 8) {
            char name[17];
            hfb_printable_name(id, 4, false, name);
            hfb_log_error("hfb_parse_list: chunk %s of %lld bytes runs past its list, list cut\n",
                          name, (long long)sub);
            return HFB_GO_ON;
        }
        int rv = hfb_parse_chunk(f, id, body + at + 8, sub);
        if (rv == HFB_REFUSE) return rv;
        at += 8 + sub;
    }
    return HFB_GO_ON;
}

// The stream that a "strf", "strn" or "indx" chunk belongs to; none inside a stream list
// whose own stream header was not read, so that it never lands on the stream before.
HfbStream* hfb_last_stream(HfbFile* f)
{
    if (f->strl_first >= 0 && f->stream_headers == f->strl_first) return nullptr;
    return f->stream_headers > 0 ? &f->streams[f->stream_headers - 1] : nullptr;
}

// Walks one stream list. A list without a readable stream header still takes its stream
// number: the data chunks of the streams after it are numbered by position.
int hfb_parse_strl(HfbFile* f, const uint8_t* body, int64_t size)
{
    // Saved and put back because a stream list may lie inside another one, and hfb_last_stream
    // must see the start of the innermost list.
    const int32_t outer = f->strl_first;
    f->strl_first = f->stream_headers;
    int rv = hfb_parse_list(f, body, size);
    const int32_t slot = f->strl_first;
    f->strl_first = outer;
    // An unchanged count means that no stream header was taken inside this list, so it still needs
    // the placeholder below.
    if (rv == HFB_REFUSE || f->stream_headers != slot) return rv;
    if (slot >= HFB_MAX_STREAMS) {
        hfb_log_error("hfb_parse_chunk: more than %d stream lists, file refused\n",
                      HFB_MAX_STREAMS);
        return HFB_REFUSE;
    }
    // The placeholder holds the number: if the second of three lists is unreadable, the third
    // still becomes stream 2 and matches its chunks named "02..". It is neither video nor audio,
    // so it is not picked as first_video or first_audio.
    HfbStream* s = &f->streams[slot];
    s->type = HFB_STREAM_OTHER;
    s->number = slot;
    s->file = f;
    s->buffer = f->buffer;
    s->first_entry = -1;
    s->handle_start = -1;
    s->unreadable = true;
    f->stream_headers++;
    hfb_log_error("hfb_parse_chunk: stream %d has no stream header that can be read\n", slot);
    return HFB_GO_ON;
}

// Fills the format of the stream whose header came last, so strh has to come before strf. The type
// set there decides how the body is read; for streams of other types it is ignored.
int hfb_parse_strf(HfbFile* f, const uint8_t* body, int64_t size)
{
    HfbStream* s = hfb_last_stream(f);
    // In a stream list whose header could not be read it describes that lost stream.
    if (!s && f->strl_first >= 0) return HFB_GO_ON;
    if (!s) {
        hfb_log_error("hfb_parse_chunk: strf before any strh, file refused\n");
        return HFB_REFUSE;
    }
    if (s->type == HFB_STREAM_VIDEO) {
        // The last field read starts at byte 36, hence 40 bytes. Anything after them is not kept.
        if (size < 40) {
            hfb_log_error("hfb_parse_chunk: bitmap header of %lld bytes, file refused\n",
                          (long long)size);
            return HFB_REFUSE;
        }
        HfbBitmapInfoHeader& b = s->bitmap;
        b.size = hfb_rd32(body);
        b.width = int32_t(hfb_rd32(body + 4));
        b.height = int32_t(hfb_rd32(body + 8));
        b.planes = hfb_rd16(body + 12);
        b.bit_count = hfb_rd16(body + 14);
        b.compression = hfb_rd32(body + 16);
        b.size_image = hfb_rd32(body + 20);
        b.x_pels_per_meter = int32_t(hfb_rd32(body + 24));
        b.y_pels_per_meter = int32_t(hfb_rd32(body + 28));
        b.clr_used = hfb_rd32(body + 32);
        b.clr_important = hfb_rd32(body + 36);
        return HFB_GO_ON;
    }
    if (s->type != HFB_STREAM_AUDIO) return HFB_GO_ON;
    // The fixed part ends with bits_per_sample at bytes 14 and 15; the extra size at 16 and 17 is
    // checked separately.
    if (size < 16) {
        hfb_log_error("hfb_parse_chunk: wave header of %lld bytes, file refused\n",
                      (long long)size);
        return HFB_REFUSE;
    }
    HfbWaveFormat* w = new (std::nothrow) HfbWaveFormat();
    if (!w) return -1;
    w->format_tag = hfb_rd16(body);
    w->channels = hfb_rd16(body + 2);
    w->samples_per_sec = hfb_rd32(body + 4);
    w->avg_bytes_per_sec = hfb_rd32(body + 8);
    w->block_align = hfb_rd16(body + 12);
    w->bits_per_sample = hfb_rd16(body + 14);
    w->extra_size = 0;
    // Tag 1 may leave the extra size out, which then counts as 0. For other tags a body of 16 or
    // 17 bytes is refused.
    if (size >= 18)
        w->extra_size = hfb_rd16(body + 16);
    else if (w->format_tag != 1) {
        hfb_log_error(
            "hfb_parse_chunk: wave header of tag %u without its extra size, file refused\n",
            w->format_tag);
        delete w;
        return HFB_REFUSE;
    }
    // The extra bytes start at 18, so an extra size of 22 needs a body of 40. An extra size of 0
    // passes even when the body ends at byte 16.
    if (18 + int64_t(w->extra_size) > size && w->extra_size > 0) {
        hfb_log_error(
            "hfb_parse_chunk: wave extra size %u runs past its %lld-byte chunk, file refused\n",
            w->extra_size, (long long)size);
        delete w;
        return HFB_REFUSE;
    }
    if (w->format_tag == 0x501 && w->extra_size < 4) {
        hfb_log_error(
            "hfb_parse_chunk: tag 0x501 wave header with %u extra bytes, 4 needed, file refused\n",
            w->extra_size);
        delete w;
        return HFB_REFUSE;
    }
    w->extra.assign(body + 18, body + 18 + w->extra_size);
    // A second strf replaces the first. The new format is complete by now, so the refusals above
    // leave the stream's earlier one untouched.
    delete s->format;
    s->format = w;
    return HFB_GO_ON;
}

// Stores what one header chunk says in the file or in its current stream. The body lies in the
// scratch block, which the next top-level chunk overwrites, so whatever must last is copied.
// Stream chunks depend on order: strh opens a slot, and strf, strn and indx apply to the slot
// opened last.
int hfb_parse_chunk(HfbFile* f, const uint8_t* id, const uint8_t* body, int64_t size)
{
    // An id that starts with a digit belongs to stream data, so at the top level the header ends
    // here.
    if (std::isdigit(id[0]) || size < 1) return HFB_STOP;
    if (hfb_id_is(id, "avih") || hfb_id_is(id, "ZELh") || hfb_id_is(id, "mq3h")) {
        if (size < 56) {
            hfb_log_error("hfb_parse_chunk: main header of %lld bytes, file refused\n",
                          (long long)size);
            return HFB_REFUSE;
        }
        // The body is 14 little-endian 32-bit values, 56 bytes, stored one after another from
        // micro_sec_per_frame on. The struct's fields must therefore keep the order of the file.
        uint32_t* m = &f->main_header.micro_sec_per_frame;
        for (int i = 0; i < 14; i++) m[i] = hfb_rd32(body + 4 * i);
        f->index_kind = -1;
        // Checked before the count is stored, since lNumStreams later bounds the loops over the
        // fixed streams array.
        if (f->main_header.streams > HFB_MAX_STREAMS) {
            hfb_log_error("hfb_parse_chunk: %u streams, at most %d are handled, file refused\n",
                          f->main_header.streams, HFB_MAX_STREAMS);
            return HFB_REFUSE;
        }
        f->lNumStreams = int32_t(f->main_header.streams);
        // Stream numbering starts again with each main header, so stream headers after it fill the
        // slots from 0.
        f->stream_headers = 0;
        return HFB_GO_ON;
    }
    if (hfb_id_is(id, "strh")) {
        // The slot must exist before it is written: stream_headers is both the count so far and
        // the next index into streams.
        if (f->stream_headers >= HFB_MAX_STREAMS) {
            hfb_log_error("hfb_parse_chunk: more than %d stream headers, file refused\n",
                          HFB_MAX_STREAMS);
            return HFB_REFUSE;
        }
        // The last field used, sample_size, takes bytes 44 to 47.
        if (size < 48) {
            hfb_log_error("hfb_parse_chunk: stream header of %lld bytes, file refused\n",
                          (long long)size);
            return HFB_REFUSE;
        }
        HfbStream* s = &f->streams[f->stream_headers];
        s->number = f->stream_headers;
        s->file = f;
        s->buffer = f->buffer;
        // -1 marks these two as not set, because 0 would be a valid index entry.
        s->first_entry = -1;
        s->handle_start = -1;
        if (hfb_id_is(body, "vids"))
            s->type = HFB_STREAM_VIDEO;
        else if (hfb_id_is(body, "auds"))
            s->type = HFB_STREAM_AUDIO;
        else
            s->type = HFB_STREAM_OTHER;
        s->scale = hfb_rd32(body + 20);
        s->rate = hfb_rd32(body + 24);
        s->start = hfb_rd32(body + 28);
        s->length = hfb_rd32(body + 32);
        s->suggested_buffer_size = hfb_rd32(body + 36);
        s->sample_size = hfb_rd32(body + 44);
        if (s->type == HFB_STREAM_VIDEO) {
            s->fcc_type = hfb_rd32(body);
            s->fcc_handler = hfb_rd32(body + 4);
            // Only the first video stream is recorded; hfb_check_entries counts frames and builds
            // the key table from this one alone.
            if (f->first_video < 0) f->first_video = s->number;
        }
        if (s->type == HFB_STREAM_AUDIO && f->first_audio < 0) f->first_audio = s->number;
        f->stream_headers++;
        return HFB_GO_ON;
    }
    if (hfb_id_is(id, "strf")) return hfb_parse_strf(f, body, size);
    if (hfb_id_is(id, "strn")) {
        if (HfbStream* s = hfb_last_stream(f)) {
            // A longer name is cut so that the zero always fits.
            size_t n = size_t(std::min<int64_t>(size, sizeof s->name - 1));
            std::memcpy(s->name, body, n);
            s->name[n] = 0;
        }
        return HFB_GO_ON;
    }
    if (hfb_id_is(id, "indx")) {
        // Kept as raw bytes until hfb_load_opendml, which runs after the whole header has been
        // read and checks the contents there.
        if (HfbStream* s = hfb_last_stream(f)) s->super_index.assign(body, body + size);
        return HFB_GO_ON;
    }
    if (hfb_id_is(id, "DRMX") || hfb_id_is(id, "drmx")) {
        uint8_t* copy = static_cast<uint8_t*>(std::malloc(size_t(size)));
        if (!copy) return -1;
        std::memcpy(copy, body, size_t(size));
        // The old block is freed only once the new copy exists, so a failed allocation leaves the
        // earlier key in place. It comes from malloc and has to be released with free, as
        // hfb_free_file does.
        std::free(f->key_bytes);
        f->key_bytes = copy;
        f->key_length = int32_t(size);
        // Zero-filled so that a body of fewer than four bytes still gives a defined value: the two
        // bytes 41 42 give 0x4241.
        uint8_t fcc[4] = {};
        std::memcpy(fcc, body, size_t(std::min<int64_t>(size, 4)));
        f->key_fourcc = hfb_rd32(fcc);
        return HFB_GO_ON;
    }
    if (hfb_id_is(id, "strl")) return hfb_parse_strl(f, body, size);
    if (hfb_id_is(id, "hdrl") || hfb_id_is(id, "rec ")) return hfb_parse_list(f, body, size);
    if (hfb_id_is(id, "LIST")) {
        // Inside another list the list type is still the first four bytes of the body. A strl that
        // holds nothing but its type is passed on as well, since it has to take a stream number;
        // other empty lists are passed over.
        if (size >= 4 && hfb_id_is(body, "strl")) return hfb_parse_strl(f, body + 4, size - 4);
        return size > 4 ? hfb_parse_list(f, body + 4, size - 4) : HFB_GO_ON;
    }
    // hfb_next_chunk does not read the body of an index, so stopping here leaves the source at its
    // first byte for hfb_build_index.
    if (hfb_id_is(id, "idx1") || hfb_id_is(id, "iddx") || hfb_id_is(id, "JRTR")) return HFB_STOP;
    if (hfb_id_is(id, "kidx")) {
        f->index_kind = HFB_INDEX_KEY_INDEXED;
        return HFB_STOP;
    }
    return HFB_GO_ON;
}

// Reads the next chunk of the header walk. Answers its size (its body in the scratch block
// unless it is an index), 0 at the end or at the data, or a negative code.
int64_t hfb_next_chunk(HfbFile* f, uint8_t* id)
{
    for (;;) {
        uint8_t h[8];
        int r = SAL_ReadFull(f->source, h, 8);
        // A read error is passed on as it is, while fewer than eight bytes simply mean the end of
        // the file.
        if (r < 0) return r;
        if (r < 8) return 0;
        std::memcpy(id, h, 4);
        int64_t size = hfb_rd32(h + 4);
        if (hfb_id_is(id, "LIST")) {
            if (size < 4) {
                hfb_log_error("hfb_next_chunk: list of %lld bytes\n", (long long)size);
                return HFB_REFUSE;
            }
            // At the top level a list is opened here: its type replaces "LIST" in id and no longer
            // counts in size, so hfb_parse_chunk sees "hdrl" or "strl" directly.
            if (SAL_ReadFull(f->source, id, 4) != 4) return 0;
            size -= 4;
            if (hfb_id_is(id, "movi")) {
                // A cut file keeps what it holds of its data list.
                if (!hfb_fits_in_source(f, size))
                    size = std::max<int64_t>(f->source_size - hfb_position(f), 0);
                // From here on this header field holds the length of the data list;
                // hfb_check_entries, hfb_index_from_chunks and the default step rely on it.
                f->main_header.reserved[0] = uint32_t(size);
                f->movi_data_start = hfb_position(f);
                // A chunk header lies at movi_base - 4 + offset. With the data starting at 2048, a
                // relative offset of 4 gives 2044 + 4 = 2048, the first chunk; for absolute
                // offsets the base of 4 cancels out and the offset itself is the position.
                f->movi_base =
                    (f->main_header.flags & HFB_AVIF_ABSOLUTE_OFFSETS) ? 4 : f->movi_data_start;
                f->movi_seen = true;
                // With entries already loaded, the index came first and only the data list was
                // being looked for. Otherwise the data is jumped over to reach an index behind it.
                if (f->buffer->index_count > 0) return 0;
                if (SAL_Seek(f->source, size, SEEK_CUR) < 0) return 0;
                continue;
            }
        } else if (hfb_id_is(id, "JUNK") || hfb_id_is(id, "CRAP")) {
            if (SAL_Seek(f->source, size, SEEK_CUR) < 0) return 0;
            continue;
        } else if (hfb_id_is(id, "idx1") || hfb_id_is(id, "iddx") || hfb_id_is(id, "kidx")) {
            // Returned without loading the body: the index loaders read it themselves from the
            // current position, in pieces or cut to what the file holds.
            return size;
        }
        // Has to come before the resize, so that a damaged size in a file of known length does not
        // lead to a huge allocation.
        if (!hfb_fits_in_source(f, size)) {
            char name[17];
            hfb_printable_name(id, 4, false, name);
            hfb_log_error("hfb_next_chunk: chunk %s of %lld bytes runs past the end of the file\n",
                          name, (long long)size);
            return HFB_REFUSE;
        }
        // The block only grows, so its size may exceed that of the current chunk; the returned
        // size is the one to use.
        if (int64_t(f->scratch.size()) < size) {
            try {
                f->scratch.resize(size_t(size));
            } catch (...) {
                return -1;
            }
        }
        // A source that ends inside a chunk counts as the end of the header walk, not as a
        // refusal.
        if (hfb_read_exact(f, f->scratch.data(), size) < 0) return 0;
        return size;
    }
}

// Walks the top-level chunks until an index, a data chunk or the end, and leaves the source where
// hfb_build_index goes on. The size in bytes 4 to 7 of the file header is not used.
int hfb_parse_header(HfbFile* f)
{
    uint8_t h[12];
    if (SAL_ReadFull(f->source, h, 12) != 12) return HFB_ERR_PARSING_FILE;
    bool magic = hfb_id_is(h, "RIFF") || hfb_id_is(h, "ZEL ") || hfb_id_is(h, "YELT");
    bool form = hfb_id_is(h + 8, "AVI ") || hfb_id_is(h + 8, "MQ3 ") || hfb_id_is(h + 8, "ZELf");
    if (!magic || !form) {
        hfb_log_error("hfb_parse_header: not a container of a known form\n");
        return HFB_ERR_PARSING_FILE;
    }
    f->first_audio = f->first_video = -1;
    f->strl_first = -1;
    f->scratch.resize(HFB_SCRATCH_START);
    f->buffer->file = f;
    for (;;) {
        uint8_t id[4];
        int64_t size = hfb_next_chunk(f, id);
        // hfb_build_index takes this as the size of the index body at the current position; 0
        // tells it that none was found.
        f->last_length = size;
        if (size <= 0) break;
        int rv = hfb_parse_chunk(f, id, f->scratch.data(), size);
        if (rv == HFB_REFUSE) return HFB_ERR_PARSING_FILE;
        if (rv != HFB_GO_ON) break;
    }
    // Negative when hfb_next_chunk refused a chunk or the source failed to read.
    if (f->last_length < 0) return HFB_ERR_PARSING_FILE;
    // Only slots that were filled may be used: with 3 streams announced and 2 found, the count
    // drops to 2. Streams beyond the announced number stay uncounted, and their index entries are
    // skipped.
    if (f->lNumStreams > f->stream_headers) {
        hfb_log_error("hfb_parse_header: %d streams announced, %d stream headers found\n",
                      f->lNumStreams, f->stream_headers);
        f->lNumStreams = f->stream_headers;
    }
    return 0;
}

// The one place where entries are appended. It makes room first, so a caller's own reservation
// saves reallocation but is not needed for correctness.
int hfb_add_entry(HfbBuffer* b, const HfbIndexEntry& e)
{
    if (hfb_index_reserve(b, int64_t(b->index_count) + 1) < 0) return -1;
    b->index[b->index_count++] = e;
    b->largest_chunk = std::max(b->largest_chunk, e.size);
    return 0;
}

// One standard index chunk of the extended index, read at its super index entry's offset.
int hfb_load_std_index(HfbFile* f, uint64_t at, uint32_t room)
{
    HfbBuffer* b = f->buffer;
    uint8_t h[32];
    if (SAL_Seek(f->source, int64_t(at), SEEK_SET) != int64_t(at) ||
        SAL_ReadFull(f->source, h, 32) != 32)
        return -1;
    // The first 32 bytes are the 8-byte chunk header and 24 bytes of index header; the 8-byte
    // entries follow directly.
    uint32_t chunk_size = hfb_rd32(h + 4);
    uint32_t in_use = hfb_rd32(h + 12);
    int stream = hfb_stream_number(h + 16);
    uint64_t base = hfb_rd64(h + 20);
    if (h[0] != 'i' || h[1] != 'x') {
        hfb_log_error("hfb_load_std_index: no standard index at %llu\n", (unsigned long long)at);
        return -1;
    }
    // The count has to agree with the chunk's own size and with the size in the super index. The
    // sums are 64-bit, since in_use * 8 can exceed 32 bits.
    if (uint64_t(in_use) * 8 + 24 > chunk_size || uint64_t(in_use) * 8 > room) {
        hfb_log_error("hfb_load_std_index: %u entries do not fit in their %u-byte chunk\n", in_use,
                      chunk_size);
        return -1;
    }
    // An unknown stream costs only its own entries: 0 lets the other index chunks load, while -1
    // makes the whole open fail.
    if (stream < 0 || stream >= f->lNumStreams) {
        hfb_log_error("hfb_load_std_index: entries of stream %d skipped\n", stream);
        return 0;
    }
    // No file reaches such a base; the positions would overflow before the data check drops them.
    if (base > HFB_LARGEST_POSITION) {
        hfb_log_error("hfb_load_std_index: base %llu lies outside any file, entries skipped\n",
                      (unsigned long long)base);
        return 0;
    }
    std::vector<uint8_t> raw(size_t(in_use) * 8);
    if (in_use && SAL_ReadFull(f->source, raw.data(), int(raw.size())) != int(raw.size()))
        return -1;
    for (uint32_t i = 0; i < in_use; i++) {
        uint32_t off = hfb_rd32(&raw[i * 8]);
        uint32_t size = hfb_rd32(&raw[i * 8 + 4]);
        HfbIndexEntry e;
        // Kept as the chunk header's file position until the data list's base is known.
        e.offset = int64_t(base + off) - 8;
        // The top bit of the size is a flag for "not a key frame" and must not count as length:
        // 0x80000400 is a chunk of 1024 bytes that is no key.
        e.size = size & 0x7FFFFFFFu;
        e.stream = uint8_t(stream);
        e.flags = (size & 0x80000000u) ? 0 : HFB_ENTRY_KEY;
        if (hfb_add_entry(b, e) < 0) return -1;
    }
    return 0;
}

// Works in two passes: the first checks every super index and adds up the room, the second reads
// the standard index chunks. The second relies on those checks and does not repeat them. *found
// stays false when no entry was loaded, and the caller then turns to the older index.
int hfb_load_opendml(HfbFile* f, bool* found)
{
    HfbBuffer* b = f->buffer;
    *found = false;
    int64_t room = 0;
    for (int s = 0; s < f->lNumStreams; s++) {
        const std::vector<uint8_t>& sx = f->streams[s].super_index;
        if (sx.empty()) continue;
        if (sx.size() < 24) {
            hfb_log_error("hfb_build_index: super index of stream %d is %zu bytes\n", s, sx.size());
            return -1;
        }
        uint64_t in_use = hfb_rd32(&sx[4]);
        // A super index has 24 bytes of header and 16 per entry, so 3 entries need 72 bytes.
        if (in_use * 16 + 24 > sx.size()) {
            hfb_log_error("hfb_build_index: super index of stream %d claims %llu entries\n", s,
                          (unsigned long long)in_use);
            return -1;
        }
        // An upper bound: each index chunk's full size is divided by the 8 bytes of an entry, its
        // header included. A chunk of 8032 bytes counts as 1004 entries.
        for (uint64_t i = 0; i < in_use; i++) room += hfb_rd32(&sx[24 + i * 16 + 8]) / 8;
    }
    if (room == 0) return 0;
    // Index chunks that together exceed the file cannot be real; this stops the reservation below
    // from growing with damaged sizes.
    if (f->source_size >= 0 && room * 8 > f->source_size) {
        hfb_log_error("hfb_build_index: extended index claims more than the file holds\n");
        return -1;
    }
    f->opendml_index_bytes =
        int32_t(std::min<int64_t>(room * int64_t(sizeof(HfbIndexEntry)), INT32_MAX));
    if (hfb_index_reserve(b, room) < 0) return -1;
    for (int s = 0; s < f->lNumStreams; s++) {
        const std::vector<uint8_t>& sx = f->streams[s].super_index;
        if (sx.empty()) continue;
        uint32_t in_use = hfb_rd32(&sx[4]);
        for (uint32_t i = 0; i < in_use; i++) {
            const uint8_t* e = &sx[24 + size_t(i) * 16];
            if (hfb_load_std_index(f, hfb_rd64(e), hfb_rd32(e + 8)) < 0) return -1;
        }
    }
    *found = b->index_count > 0;
    return 0;
}

// Checks the header of a key index and keeps its five bytes: a flag that must not be 0, then the
// widths of the three record fields. On success *records_at is where the records begin, 13 for a
// header size of 5.
int hfb_parse_key_header(HfbFile* f, const uint8_t* p, int64_t n, int64_t* records_at)
{
    HfbBuffer* b = f->buffer;
    // Eight bytes of id and size plus the five header bytes are read below.
    if (n < 13 || !hfb_id_is(p, "khdr")) {
        hfb_log_error("hfb_parse_key_header: no key index header\n");
        return -1;
    }
    uint32_t size = hfb_rd32(p + 4);
    std::memcpy(b->key_index_header, p + 8, 5);
    if (p[8] == 0) {
        hfb_log_error("hfb_parse_key_header: flag byte 0\n");
        return -1;
    }
    // hfb_rdN builds 32-bit values, so more than 4 bytes would not fit. At least 1 byte per field
    // also keeps the record length above 0, without which the loop over the records would not
    // advance.
    for (int i = 1; i <= 3; i++)
        if (b->key_index_header[i] < 1 || b->key_index_header[i] > 4) {
            hfb_log_error("hfb_parse_key_header: field width %u, 1 to 4 are valid\n",
                          b->key_index_header[i]);
            return -1;
        }
    if (size < 5) {
        hfb_log_error("hfb_parse_key_header: header of %u bytes\n", size);
        return -1;
    }
    *records_at = int64_t(size) + 8;
    return 0;
}

// An index chunk larger than what the file still holds is read as far as the file goes.
int64_t hfb_index_bytes(HfbFile* f)
{
    int64_t n = f->last_length;
    if (f->source_size >= 0) {
        int64_t left = f->source_size - hfb_position(f);
        if (n > left) {
            hfb_log_error("hfb_build_index: index of %lld bytes cut to the %lld the file holds\n",
                          (long long)n, (long long)left);
            n = std::max<int64_t>(left, 0);
        }
    }
    return n;
}

// Loads the key table directly from the file instead of deriving it from index entries, so
// index_count stays 0 for such a file.
int hfb_load_key_index(HfbFile* f)
{
    HfbBuffer* b = f->buffer;
    int64_t n = hfb_index_bytes(f);
    std::vector<uint8_t> all;
    try {
        all.resize(size_t(n));
    } catch (...) {
        return -1;
    }
    if (hfb_read_exact(f, all.data(), n) < 0) return -1;
    int64_t at = 0;
    if (hfb_parse_key_header(f, all.data(), n, &at) < 0) return -1;
    const int w1 = b->key_index_header[1], w2 = b->key_index_header[2], w3 = b->key_index_header[3];
    const int rec = w1 + w2 + w3;
    // With widths 4, 4 and 2 a record takes 10 bytes, its index at byte 4 and its time at byte 8.
    // An incomplete record at the end is left out, and if the header claims to reach past the data
    // no record is read.
    for (; at + rec <= n; at += rec) {
        HfbKeyEntry k;
        k.frame = int32_t(hfb_rdN(&all[size_t(at)], w1));
        k.index = hfb_rdN(&all[size_t(at + w1)], w2);
        k.time = int16_t(hfb_rdN(&all[size_t(at + w1 + w2)], w3));
        // A four-byte field with its top bit set turns negative and names no frame.
        if (k.frame < 0) continue;
        // Records are in frame order; one out of order would break the look-up.
        if (!b->key_table.empty() && k.frame <= b->key_table.back().frame) {
            hfb_log_error("hfb_load_key_index: key record of frame %d out of order, skipped\n",
                          k.frame);
            continue;
        }
        b->key_table.push_back(k);
    }
    return 0;
}

// Loads the 16-byte entries of id, flags, offset and size. The offsets are stored as found;
// whether they count from the data list or from the start of the file is settled later in
// hfb_choose_index_base.
int hfb_load_legacy_index(HfbFile* f)
{
    HfbBuffer* b = f->buffer;
    int64_t n = hfb_index_bytes(f);
    // An incomplete last entry is dropped, so each piece read below holds whole entries.
    n -= n % 16;
    if (hfb_index_reserve(b, n / 16) < 0) return -1;
    b->raw_block.resize(size_t(HFB_INDEX_PIECE));
    int skipped = 0;
    while (n > 0) {
        int piece = int(std::min<int64_t>(n, HFB_INDEX_PIECE));
        if (SAL_ReadFull(f->source, b->raw_block.data(), piece) != piece) return -1;
        for (int i = 0; i + 16 <= piece; i += 16) {
            const uint8_t* e = &b->raw_block[size_t(i)];
            // Entries that do not start with a digit, such as those for "rec " groups, belong to
            // no stream and are left out without being counted as skipped.
            if (!std::isdigit(e[0])) continue;
            int stream = hfb_stream_number(e);
            if (stream < 0 || stream >= f->lNumStreams) {
                skipped++;
                continue;
            }
            HfbIndexEntry x;
            x.offset = int64_t(hfb_rd32(e + 8));
            x.size = hfb_rd32(e + 12);
            x.stream = uint8_t(stream);
            // Bit 0x10 of the flags marks a key frame.
            x.flags = (hfb_rd32(e + 4) & 0x10) ? HFB_ENTRY_KEY : 0;
            if (hfb_add_entry(b, x) < 0) return -1;
        }
        n -= piece;
    }
    if (skipped)
        hfb_log_error("hfb_load_legacy_index: %d entries of unknown streams skipped\n", skipped);
    return 0;
}

// Drops entries whose chunk does not lie inside the data list (and the file), so that no
// read goes outside it; then builds the key table of the first video stream.
void hfb_check_entries(HfbFile* f)
{
    HfbBuffer* b = f->buffer;
    int64_t lo = f->movi_data_start;
    // With data at 2048 and a length of 10000, hi is 12048: an entry whose header is at 12000 fits
    // with 40 bytes of body and is dropped with 41.
    int64_t hi = f->movi_data_start + int64_t(f->main_header.reserved[0]);
    if (f->source_size >= 0) hi = std::min(hi, f->source_size);
    int kept = 0;
    int dropped = 0;
    // Computed again because hfb_add_entry also counted entries that are now dropped, and one
    // damaged size would otherwise remain the maximum.
    b->largest_chunk = 0;
    for (int i = 0; i < b->index_count; i++) {
        HfbIndexEntry e = b->index[i];
        int64_t header = f->movi_base - 4 + e.offset;
        if (!f->movi_seen || header < lo || header + 8 + int64_t(e.size) > hi) {
            dropped++;
            continue;
        }
        // Packs the array in place: kept never passes i, so no entry is overwritten before it was
        // looked at, and the order stays the same.
        b->index[kept++] = e;
        b->largest_chunk = std::max(b->largest_chunk, e.size);
    }
    if (dropped)
        hfb_log_error("hfb_build_index: %d index entries point outside the data, skipped\n",
                      dropped);
    b->index_count = kept;
    b->key_table.clear();
    b->video_frames = 0;
    for (int i = 0; i < b->index_count; i++) {
        if (b->index[i].stream != f->first_video) continue;
        // Each key pairs a frame number with its place in the index. If entries 0, 2 and 3 are
        // video and 0 and 3 are keys, the table holds frame 0 at 0 and frame 2 at 3. Frames are
        // numbered after the dropping, so this loop has to come second.
        if (b->index[i].flags & HFB_ENTRY_KEY) b->key_table.push_back({b->video_frames, i, 0});
        b->video_frames++;
    }
}

// Reads the four bytes of a chunk id at a source position; false when they are not there.
bool hfb_id_at(HfbFile* f, int64_t at, uint8_t* id)
{
    return at >= 0 && SAL_Seek(f->source, at, SEEK_SET) == at &&
           SAL_ReadFull(f->source, id, 4) == 4;
}

// Some muxers write the index's offsets as file positions without saying so in the main
// header: the first entry tells, by the chunk id found at either reading of its offset.
void hfb_choose_index_base(HfbFile* f)
{
    HfbBuffer* b = f->buffer;
    if (b->index_count == 0 || (f->main_header.flags & HFB_AVIF_ABSOLUTE_OFFSETS)) return;
    const HfbIndexEntry& e = b->index[0];
    auto names_stream = [&](const uint8_t* id) { return hfb_stream_number(id) == e.stream; };
    uint8_t id[4];
    // The reading that the main header declares is tried first and wins if both would match.
    if (hfb_id_at(f, f->movi_base - 4 + e.offset, id) && names_stream(id)) return;
    // For data at 2048 and a first offset of 2048, the declared reading looks at 4092 and this one
    // at 2048. If neither finds the stream's id, the base stays as it is and hfb_check_entries
    // decides.
    if (hfb_id_at(f, e.offset, id) && names_stream(id)) {
        hfb_log_error("hfb_build_index: the index holds file positions\n");
        f->movi_base = 4;
    }
}

// Without an index, the chunks of the data list are the index: every audio chunk is a key,
// and of a video stream without flags only its first chunk. A chunk cut off by the end of
// the file ends the walk.
int hfb_index_from_chunks(HfbFile* f)
{
    HfbBuffer* b = f->buffer;
    const int64_t end = f->movi_data_start + int64_t(f->main_header.reserved[0]);
    bool video_seen[HFB_MAX_STREAMS] = {};
    int64_t at = f->movi_data_start;
    while (at + 8 <= end) {
        uint8_t h[12];
        if (SAL_Seek(f->source, at, SEEK_SET) != at || SAL_ReadFull(f->source, h, 8) != 8) break;
        int64_t size = hfb_rd32(h + 4);
        if (hfb_id_is(h, "LIST")) {
            // Only the 12-byte list header is stepped over, so the walk enters the group; another
            // kind of list is jumped over whole at the end of the loop.
            if (size >= 4 && SAL_ReadFull(f->source, h + 8, 4) == 4 && hfb_id_is(h + 8, "rec ")) {
                at += 12; // the chunks of a group follow its header
                continue;
            }
        } else if (hfb_is_data_chunk_id(h)) {
            int stream = hfb_stream_number(h);
            if (at + 8 + size > end) break;
            if (stream >= 0 && stream < f->lNumStreams) {
                HfbIndexEntry x;
                // The reverse of movi_base - 4 + offset, so these entries pass through the same
                // check as those from a real index.
                x.offset = at - (f->movi_base - 4);
                x.size = uint32_t(size);
                x.stream = uint8_t(stream);
                bool video = f->streams[stream].type == HFB_STREAM_VIDEO;
                x.flags = (!video || !video_seen[stream]) ? HFB_ENTRY_KEY : 0;
                if (video) video_seen[stream] = true;
                if (hfb_add_entry(b, x) < 0) return -1;
            }
        }
        // Chunks are padded to an even length: one of 13 bytes takes 8 + 13 + 1 = 22. The 64-bit
        // sum always moves on by at least 8, so the loop ends.
        at += 8 + size + (size & 1);
    }
    // A source that cannot tell its size (HTTP) may end inside the last chunk found, or before
    // its pad byte: the read-ahead loads whole chunks, so it would wait for that one for ever.
    if (b->index_count > 0 && f->source_size < 0) {
        const HfbIndexEntry& x = b->index[b->index_count - 1];
        // The position of the chunk's last byte, padding included. With the header at 1000 and 13
        // bytes of body, the body ends at 1020 and the pad byte tested is at 1021.
        const int64_t last = f->movi_base - 4 + x.offset + 8 + int64_t(x.size) + (x.size & 1) - 1;
        uint8_t byte;
        if (SAL_Seek(f->source, last, SEEK_SET) != last || SAL_ReadFull(f->source, &byte, 1) != 1) {
            hfb_log_error(
                "hfb_build_index: the data ends inside its last chunk, which is skipped\n");
            b->index_count--;
        }
    }
    hfb_log_error("hfb_build_index: no index, %d chunks found in the data\n", b->index_count);
    return 0;
}

// Picks one source for the index: a key index if the header walk met one, else the extended index,
// else the older one, and at last the data chunks themselves. Offsets are then brought to the
// common base before hfb_check_entries tests them, so these steps cannot change places.
int hfb_build_index(HfbFile* f)
{
    HfbBuffer* b = f->buffer;
    bool opendml = false;
    bool key_indexed = f->index_kind == HFB_INDEX_KEY_INDEXED;
    // Remembered because loading the extended index seeks through the file, while the older index
    // has to be read from here.
    int64_t resume = hfb_position(f);
    // A damaged extended index fails the open; the older index is tried only when the extended one
    // gave no entries.
    if (!key_indexed && hfb_load_opendml(f, &opendml) < 0) return -1;
    if (opendml) {
        // One run in file order, whatever the order of the streams' indexes.
        std::stable_sort(
            b->index, b->index + b->index_count,
            [](const HfbIndexEntry& x, const HfbIndexEntry& y) { return x.offset < y.offset; });
    } else {
        if (SAL_Seek(f->source, resume, SEEK_SET) != resume) return -1;
        if (f->last_length > 0) {
            if (key_indexed ? hfb_load_key_index(f) < 0 : hfb_load_legacy_index(f) < 0) return -1;
        }
    }
    if (!f->movi_seen) {
        // The index came before the data: find the data list after it.
        uint8_t id[4];
        // hfb_next_chunk answers 0 both at the data list and at the end of the file, so movi_seen
        // is what tells the two apart.
        while (!f->movi_seen) {
            int64_t size = hfb_next_chunk(f, id);
            if (size <= 0) break;
        }
    }
    if (opendml) {
        // Extended entries hold absolute header positions until now; taking the base off makes
        // movi_base - 4 + offset valid for them too. This can only happen once the data list has
        // been found.
        for (int i = 0; i < b->index_count; i++) b->index[i].offset -= f->movi_base - 4;
    } else if (!key_indexed && f->movi_seen) {
        hfb_choose_index_base(f);
        if (b->index_count == 0 && hfb_index_from_chunks(f) < 0) return -1;
    }
    // A key-indexed file is left out: the check would clear the key table just loaded, and with no
    // entries the file would count as unplayable.
    if (!key_indexed) {
        hfb_check_entries(f);
        // Nothing to play is a failure, not an end.
        if (b->index_count == 0) {
            hfb_log_error("hfb_build_index: no chunk of the data can be played\n");
            return -1;
        }
    }
    uint32_t total = f->main_header.total_frames ? f->main_header.total_frames : 1;
    // The average number of data bytes per frame, rounded up to a multiple of 2048: 1000000 bytes
    // in 300 frames give 3333, which becomes 4096. A frame count of 0 is taken as 1 to keep the
    // division valid.
    b->default_step = (f->main_header.reserved[0] / total + 2047) & ~2047u;
    return 0;
}

// Frees the memory the file owns. It neither closes the source nor clears the buffer's pointer to
// the file, so callers deal with both.
void hfb_free_file(HfbFile* f)
{
    for (HfbStream& s : f->streams) delete s.format;
    std::free(f->key_bytes);
    delete f;
}

} // namespace

// Opens the source, reads the header and builds the index, in that order. The result is null on
// failure, with the reason left in buffer->error_code, unless an argument was null or the file
// object could not be allocated. The buffer belongs to the caller and must outlive the file, which
// keeps a pointer to it.
HfbFile* HFB_OpenFile(const char* url, HfbBuffer* buffer, const SalStart* start)
{
    if (!url || !buffer) return nullptr;
    HfbFile* f = new (std::nothrow) HfbFile();
    if (!f) return nullptr;
    f->buffer = buffer;
    f->first_audio = f->first_video = -1;
    // -1 means unknown and turns the size checks off.
    f->source_size = -1;
    buffer->file = f;
    int rv = SAL_Open(url, &f->source, start);
    if (rv < 0 || !f->source) {
        buffer->error_code = rv < 0 ? rv : -1;
        buffer->file = nullptr;
        // Freed directly, because HFB_CloseFile would also call SAL_Close and there is no opened
        // source here.
        hfb_free_file(f);
        return nullptr;
    }
    // Only a file knows its size; sizes read from it are checked against it.
    if (f->source->tag == SAL_TAG_FILE) {
        // The size is the current position plus what remains, so it also holds if the source does
        // not start at 0.
        int64_t pos = hfb_position(f);
        int64_t left = SAL_Remaining(f->source);
        if (pos >= 0 && left >= 0) f->source_size = pos + left;
    }
    if (hfb_parse_header(f) < 0) {
        buffer->error_code = HFB_ERR_PARSING_FILE;
        // Closing also clears buffer->file, while the error code set just before stays readable
        // through HFB_GetLastErrorText.
        HFB_CloseFile(f);
        return nullptr;
    }
    if (hfb_build_index(f) < 0) {
        buffer->error_code = HFB_ERR_LOADING_INDEX;
        HFB_CloseFile(f);
        return nullptr;
    }
    buffer->error_code = 0;
    return f;
}

// Accepts null. The buffer itself is not freed, and the file must not be used afterwards.
void HFB_CloseFile(HfbFile* file)
{
    if (!file) return;
    SAL_Close(file->source);
    // Cleared only if the buffer still points to this file; it may have been given to another one
    // since.
    if (file->buffer && file->buffer->file == file) file->buffer->file = nullptr;
    hfb_free_file(file);
}

// Hands back the same pointer, not a copy, so there is nothing extra to release.
HfbFile* HFB_GetFileInfo(HfbFile* file)
{
    return file;
}

// Answers 1 or 0 from the main header's flag and -1 without a file, so the result must not be
// tested as a plain boolean.
int HFB_IsInterleaved(HfbFile* file)
{
    if (!file) return -1;
    return (file->main_header.flags & HFB_AVIF_INTERLEAVED) ? 1 : 0;
}

// Without a stream it still succeeds and gives 0 over 1, which can be divided. For a real stream
// the header's values are passed on unchecked, so a scale of 0 is possible.
int HFB_GetRateScale(HfbStreamHandle* handle, uint32_t* rate, uint32_t* scale)
{
    if (!rate || !scale) return -1;
    if (!handle || !handle->stream) {
        *rate = 0;
        *scale = 1;
        return 0;
    }
    *rate = handle->stream->rate;
    *scale = handle->stream->scale;
    return 0;
}

uint32_t HFB_GetSampleSize(HfbStreamHandle* handle)
{
    return handle && handle->stream ? handle->stream->sample_size : 0;
}

// Each output may be null if it is not wanted. The bytes remain the file's property and are gone
// once it is closed, so a caller that needs them longer has to copy them.
int HFB_GetKeyHeader(HfbFile* file, uint32_t* fourcc, int32_t* length, uint8_t** bytes)
{
    if (!file) return -1;
    if (fourcc) *fourcc = file->key_fourcc;
    if (length) *length = file->key_length;
    if (bytes) *bytes = file->key_bytes;
    return 0;
}

// Answers 0 when there is a text for the buffer's last error and 1 otherwise, in which case code
// and text are left untouched.
int HFB_GetLastErrorText(HfbBuffer* buffer, int* code, char* text, int size)
{
    if (!buffer) return 1;
    int c = buffer->error_code;
    const char* t = sal_error_text(c);
    if (!t && c == HFB_ERR_PARSING_FILE) t = "Error parsing file";
    if (!t && c == HFB_ERR_LOADING_INDEX) t = "Error loading index";
    if (!t) return 1;
    if (code) *code = c;
    if (text && size > 0) {
        // Cut to leave room for the zero: with size 6, "Error parsing file" becomes "Error".
        size_t n = std::min(std::strlen(t), size_t(size - 1));
        std::memcpy(text, t, n);
        text[n] = 0;
    }
    return 0;
}

// Finds the first key at or after the frame by binary search, which needs the table in rising
// frame order. With keys at 0, 2 and 7, frame 3 gives place 2 and frame 8 gives 3, the table's
// size, so callers must test for the end.
int hfb_key_table_lookup(HfbBuffer* buffer, int frame)
{
    const std::vector<HfbKeyEntry>& k = buffer->key_table;
    auto it = std::lower_bound(k.begin(), k.end(), frame,
                               [](const HfbKeyEntry& e, int f) { return e.frame < f; });
    return int(it - k.begin());
}

// Answers 1 or 0, and -1 for a missing buffer or a negative frame.
int HFB_IsKeyFrame(HfbBuffer* buffer, int frame)
{
    if (!buffer || frame < 0) return -1;
    size_t i = size_t(hfb_key_table_lookup(buffer, frame));
    return i < buffer->key_table.size() && buffer->key_table[i].frame == frame ? 1 : 0;
}

// A frame between two keys gets the next key, not the one before: with keys at 0, 2 and 7, frame 3
// answers for 7. Past the last key it is -1.
int64_t HFB_GetKeyFrameIndex(HfbBuffer* buffer, int frame)
{
    if (!buffer || frame < 0) return -1;
    size_t i = size_t(hfb_key_table_lookup(buffer, frame));
    if (i >= buffer->key_table.size()) return -1;
    return buffer->key_table[i].index;
}

// Unlike HFB_GetKeyFrameIndex this demands an exact key frame. The value is a place in the index
// for tables built by hfb_check_entries, and the record's second field for those read from a key
// index.
int64_t hfb_key_frame_offset(HfbBuffer* buffer, int frame)
{
    if (HFB_IsKeyFrame(buffer, frame) != 1) return -1;
    return buffer->key_table[size_t(hfb_key_table_lookup(buffer, frame))].index;
}

// Only key index records bring a time; tables built by hfb_check_entries hold 0 for each key.
int hfb_key_frame_time(HfbBuffer* buffer, int frame)
{
    if (HFB_IsKeyFrame(buffer, frame) != 1) return -1;
    return buffer->key_table[size_t(hfb_key_table_lookup(buffer, frame))].time;
}

// Accepts two digits followed by db, dc, de, wb or we. hfb_index_from_chunks steps over chunks
// with other ids, so a new kind of data chunk has to be added here to be indexed.
bool hfb_is_data_chunk_id(const uint8_t* id)
{
    if (id[0] < '0' || id[0] > '9' || id[1] < '0' || id[1] > '9') return false;
    if (id[2] == 'd') return id[3] == 'b' || id[3] == 'c' || id[3] == 'e';
    return id[2] == 'w' && (id[3] == 'b' || id[3] == 'e');
}
