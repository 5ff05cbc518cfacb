// The muxer (see avi_mux.h). A file is written in two passes through one writer: the first
// only counts, so that an index placed before the data knows every frame's offset. In
// order: the sinks (counting, memory, file); the writer's little-endian and chunk helpers;
// stream lengths and the interleaving order; the emit pass (RIFF header, header list, data
// list and the chosen index); the two passes; the public calls and the stream makers.
#include "tools/avi_mux/avi_mux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Output of one pass. The first pass only counts, so that a legacy index written before the
// data already knows where every frame lands.
class avi_mux_sink {
public:
    virtual ~avi_mux_sink() = default;
    virtual bool write(const void* p, size_t n) = 0;
    virtual bool patch(uint64_t pos, const void* p, size_t n) = 0;
    uint64_t pos() const { return pos_; }

protected:
    uint64_t pos_ = 0;
};

class avi_mux_counting_sink : public avi_mux_sink {
public:
    bool write(const void*, size_t n) override
    {
        pos_ += n;
        return true;
    }
    bool patch(uint64_t, const void*, size_t) override { return true; }
};

class avi_mux_memory_sink : public avi_mux_sink {
public:
    explicit avi_mux_memory_sink(std::vector<uint8_t>* out) : out_(out) { out_->clear(); }
    bool write(const void* p, size_t n) override
    {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        out_->insert(out_->end(), b, b + n);
        pos_ += n;
        return true;
    }
    bool patch(uint64_t pos, const void* p, size_t n) override
    {
        if (pos + n > out_->size()) return false;
        std::memcpy(out_->data() + pos, p, n);
        return true;
    }

private:
    std::vector<uint8_t>* out_;
};

class avi_mux_file_sink : public avi_mux_sink {
public:
    explicit avi_mux_file_sink(FILE* f) : f_(f) {}
    bool write(const void* p, size_t n) override
    {
        if (n && std::fwrite(p, 1, n, f_) != n) return false;
        pos_ += n;
        return true;
    }
    bool patch(uint64_t pos, const void* p, size_t n) override
    {
        if (fseeko(f_, off_t(pos), SEEK_SET) != 0) return false;
        bool ok = std::fwrite(p, 1, n, f_) == n;
        return fseeko(f_, off_t(pos_), SEEK_SET) == 0 && ok;
    }

private:
    FILE* f_;
};

struct avi_mux_writer {
    avi_mux_sink& sink;
    const avi_mux_options& opt;
    const std::vector<avi_mux_stream>& streams;
    avi_mux_layout* layout;
    const avi_mux_layout* plan; // the counting pass's layout, on the writing pass
    bool ok = true;
    std::vector<uint8_t> scratch;

    void bytes(const void* p, size_t n) { ok = sink.write(p, n) && ok; }
    void u8(uint8_t v) { bytes(&v, 1); }
    void u16(uint16_t v)
    {
        uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
        bytes(b, 2);
    }
    void u32(uint32_t v)
    {
        uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        bytes(b, 4);
    }
    void u64(uint64_t v)
    {
        u32(uint32_t(v));
        u32(uint32_t(v >> 32));
    }
    void uN(uint32_t v, int width)
    {
        for (int i = 0; i < width; i++) u8(uint8_t(v >> (8 * i)));
    }
    void id(const std::string& s)
    {
        char b[4] = {' ', ' ', ' ', ' '};
        std::memcpy(b, s.data(), std::min<size_t>(4, s.size()));
        bytes(b, 4);
    }
    void zeros(size_t n)
    {
        static const uint8_t z[256] = {};
        while (n) {
            size_t k = std::min<size_t>(n, sizeof z);
            bytes(z, k);
            n -= k;
        }
    }

    // Opens a chunk; returns the position of its size field for close_chunk.
    uint64_t open_chunk(const std::string& cid)
    {
        uint64_t at = sink.pos();
        id(cid);
        u32(0);
        if (layout) layout->chunks.push_back({at, cid, 0});
        return at + 4;
    }
    void close_chunk(uint64_t size_pos, size_t chunk_index)
    {
        uint64_t size = sink.pos() - size_pos - 4;
        uint8_t b[4] = {uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16),
                        uint8_t(size >> 24)};
        ok = sink.patch(size_pos, b, 4) && ok;
        if (layout && chunk_index < layout->chunks.size())
            layout->chunks[chunk_index].size = uint32_t(size);
    }
    size_t chunk_count() const { return layout ? layout->chunks.size() : 0; }
    // A chunk whose size is known up front.
    void chunk_header(const std::string& cid, uint32_t size)
    {
        if (layout) layout->chunks.push_back({sink.pos(), cid, size});
        id(cid);
        u32(size);
    }
    struct list_mark {
        uint64_t size_pos;
        size_t index;
    };
    list_mark open_list(const std::string& type)
    {
        size_t index = chunk_count();
        uint64_t sp = open_chunk("LIST");
        id(type);
        return {sp, index};
    }
    void close_list(list_mark m) { close_chunk(m.size_pos, m.index); }
};

std::string avi_mux_chunk_id(int stream, bool video)
{
    char b[5];
    std::snprintf(b, sizeof b, "%02d%s", stream, video ? "dc" : "wb");
    return std::string(b, 4);
}

uint32_t avi_mux_units(const avi_mux_stream& s, const avi_mux_frame& f)
{
    if (s.sample_size == 0) return 1;
    return f.size / s.sample_size;
}

uint32_t avi_mux_length(const avi_mux_stream& s)
{
    if (s.length >= 0) return uint32_t(s.length);
    uint64_t n = 0;
    for (const avi_mux_frame& f : s.frames) n += avi_mux_units(s, f);
    return uint32_t(n);
}

uint32_t avi_mux_largest(const avi_mux_stream& s)
{
    uint32_t m = 0;
    for (const avi_mux_frame& f : s.frames) m = std::max(m, f.size);
    return m;
}

struct avi_mux_slot {
    int stream;
    int frame;
};

// Frame chunks in file order: by presentation time across streams (ties in stream order),
// or stream after stream for a file that is not interleaved.
std::vector<avi_mux_slot> avi_mux_order(const avi_mux_options& opt,
                                        const std::vector<avi_mux_stream>& streams)
{
    std::vector<avi_mux_slot> order;
    if (!opt.interleave) {
        for (size_t s = 0; s < streams.size(); s++)
            for (size_t f = 0; f < streams[s].frames.size(); f++) order.push_back({int(s), int(f)});
        return order;
    }
    std::vector<size_t> next(streams.size(), 0);
    std::vector<uint64_t> units(streams.size(), 0);
    for (;;) {
        int best = -1;
        long double best_t = 0;
        for (size_t s = 0; s < streams.size(); s++) {
            if (next[s] >= streams[s].frames.size()) continue;
            const avi_mux_stream& st = streams[s];
            long double t = st.rate ? (long double)(st.start + units[s]) * st.scale / st.rate : 0;
            if (best < 0 || t < best_t) {
                best = int(s);
                best_t = t;
            }
        }
        if (best < 0) break;
        order.push_back({best, int(next[best])});
        units[best] += avi_mux_units(streams[best], streams[best].frames[next[best]]);
        next[best]++;
    }
    return order;
}

bool avi_mux_fits(uint64_t v, int width)
{
    return width >= 4 || v < (uint64_t(1) << (8 * width));
}

int avi_mux_emit(avi_mux_writer& w)
{
    const avi_mux_options& opt = w.opt;
    const std::vector<avi_mux_stream>& streams = w.streams;
    avi_mux_layout* lay = w.layout;
    const std::vector<avi_mux_slot> order = avi_mux_order(opt, streams);
    int first_video = -1;
    for (size_t s = 0; s < streams.size(); s++)
        if (streams[s].video) {
            first_video = int(s);
            break;
        }
    const int main_stream = first_video >= 0 ? first_video : 0;

    uint32_t largest = 0;
    for (const avi_mux_stream& s : streams) largest = std::max(largest, avi_mux_largest(s));

    // The legacy index's offsets are relative to the "movi" list type unless absolute.
    auto idx1_offset = [&](uint64_t header_pos) -> uint64_t {
        return opt.absolute_offsets ? header_pos : header_pos - w.plan->movi_type_pos;
    };
    auto write_idx1 = [&]() -> int {
        if (lay) lay->index_pos = w.sink.pos();
        w.chunk_header("idx1", uint32_t(16 * order.size()));
        if (w.plan->frames.size() != order.size()) {
            w.zeros(16 * order.size()); // counting pass: only the size matters
            return 0;
        }
        for (const avi_mux_frame_pos& fp : w.plan->frames) {
            const avi_mux_stream& s = streams[size_t(fp.stream)];
            uint64_t off = idx1_offset(fp.header_pos);
            if (off > 0xFFFFFFFFu) return -2;
            w.id(avi_mux_chunk_id(fp.stream, s.video));
            w.u32(s.frames[size_t(fp.frame)].key ? 0x10 : 0);
            w.u32(uint32_t(off));
            w.u32(s.frames[size_t(fp.frame)].size);
        }
        return 0;
    };

    // RIFF header.
    w.id(opt.magic);
    uint64_t riff_size_pos = w.sink.pos();
    w.u32(0);
    w.id(opt.form);

    // Header list.
    auto hdrl = w.open_list("hdrl");
    {
        uint32_t flags = 0;
        if (opt.index != AVI_MUX_INDEX_NONE) flags |= 0x10;
        if (opt.interleaved_flag) flags |= 0x100;
        if (opt.absolute_offsets) flags |= 0x10000;
        const avi_mux_stream* ms = streams.empty() ? nullptr : &streams[size_t(main_stream)];
        w.chunk_header(opt.main_header_id, 56);
        w.u32(ms && ms->rate ? uint32_t(1000000ull * ms->scale / ms->rate) : 0);
        w.u32(0); // max bytes per second
        w.u32(0); // padding granularity
        w.u32(flags);
        w.u32(ms ? uint32_t(ms->frames.size()) : 0);
        w.u32(0); // initial frames
        w.u32(uint32_t(streams.size()));
        w.u32(largest + 8);
        w.u32(ms && ms->video ? uint32_t(ms->width) : 0);
        w.u32(ms && ms->video ? uint32_t(ms->height) : 0);
        w.zeros(16);
    }
    if (opt.junk_in_header) {
        w.chunk_header("JUNK", opt.junk_in_header);
        w.zeros(opt.junk_in_header);
    }
    std::vector<uint64_t> indx_entry_pos(streams.size(), 0);
    const uint32_t per_chunk = opt.opendml_entries_per_chunk;
    auto ix_groups = [&](const avi_mux_stream& s) -> size_t {
        if (s.frames.empty()) return 0;
        if (per_chunk == 0) return 1;
        return (s.frames.size() + per_chunk - 1) / per_chunk;
    };
    for (size_t si = 0; si < streams.size(); si++) {
        const avi_mux_stream& s = streams[si];
        auto strl = w.open_list("strl");
        w.chunk_header("strh", 56);
        w.id(s.video ? "vids" : "auds");
        w.u32(s.handler);
        w.u32(0); // flags
        w.u16(0); // priority
        w.u16(0); // language
        w.u32(0); // initial frames
        w.u32(s.scale);
        w.u32(s.rate);
        w.u32(s.start);
        w.u32(avi_mux_length(s));
        w.u32(s.suggested_buffer_size ? s.suggested_buffer_size : avi_mux_largest(s));
        w.u32(0xFFFFFFFFu); // quality
        w.u32(s.sample_size);
        w.u16(0);
        w.u16(0);
        w.u16(uint16_t(s.width));
        w.u16(uint16_t(s.height));
        if (s.video) {
            w.chunk_header("strf", 40);
            w.u32(40);
            w.u32(uint32_t(s.width));
            w.u32(uint32_t(s.height));
            w.u16(s.planes);
            w.u16(s.bit_count);
            w.u32(s.fourcc);
            w.u32(s.size_image);
            w.u32(uint32_t(s.x_pels_per_meter));
            w.u32(uint32_t(s.y_pels_per_meter));
            w.u32(s.clr_used);
            w.u32(s.clr_important);
        } else {
            bool pcm16 = s.format_tag == 1 && s.extra.empty();
            w.chunk_header("strf", pcm16 ? 16 : uint32_t(18 + s.extra.size()));
            w.u16(s.format_tag);
            w.u16(s.channels);
            w.u32(s.samples_per_sec);
            w.u32(s.avg_bytes_per_sec);
            w.u16(s.block_align);
            w.u16(s.bits_per_sample);
            if (!pcm16) {
                w.u16(uint16_t(s.extra.size()));
                w.bytes(s.extra.data(), s.extra.size());
            }
        }
        if (!s.name.empty()) {
            // Header chunks are read without pad bytes, so the name chunk keeps an even size.
            uint32_t n = uint32_t(s.name.size() + 1);
            n += n & 1;
            w.chunk_header("strn", n);
            w.bytes(s.name.data(), s.name.size());
            w.zeros(n - s.name.size());
        }
        if (opt.index == AVI_MUX_OPENDML) {
            size_t groups = ix_groups(s);
            w.chunk_header("indx", uint32_t(24 + 16 * groups));
            w.u16(4);
            w.u8(0);
            w.u8(0); // index of indexes
            w.u32(uint32_t(groups));
            w.id(avi_mux_chunk_id(int(si), s.video));
            w.zeros(12);
            indx_entry_pos[si] = w.sink.pos();
            for (size_t g = 0; g < groups; g++) {
                // Filled in from the counting pass's layout, which knows where each chunk lands.
                uint64_t off = 0;
                uint32_t size = 0;
                uint32_t dur = 0;
                if (w.plan) {
                    std::string ixid = "ix" + avi_mux_chunk_id(int(si), s.video).substr(0, 2);
                    size_t seen = 0;
                    for (const avi_mux_chunk_pos& c : w.plan->chunks) {
                        if (c.id != ixid) continue;
                        if (seen++ == g) {
                            off = c.header_pos;
                            size = c.size + 8;
                            break;
                        }
                    }
                    size_t first = per_chunk ? g * per_chunk : 0;
                    size_t last =
                        per_chunk ? std::min(s.frames.size(), first + per_chunk) : s.frames.size();
                    for (size_t f = first; f < last; f++) dur += avi_mux_units(s, s.frames[f]);
                }
                w.u64(off);
                w.u32(size);
                w.u32(dur);
            }
        }
        w.close_list(strl);
    }
    if (!opt.key_header_id.empty()) {
        w.chunk_header(opt.key_header_id, uint32_t(opt.key_header.size()));
        w.bytes(opt.key_header.data(), opt.key_header.size());
    }
    w.close_list(hdrl);

    if (opt.junk_top_level) {
        w.chunk_header("JUNK", opt.junk_top_level);
        w.zeros(opt.junk_top_level);
    }
    if (opt.crap_top_level) {
        w.chunk_header("CRAP", 4);
        w.zeros(4);
    }
    if (opt.index == AVI_MUX_IDX1_BEFORE) {
        int rv = write_idx1();
        if (rv) return rv;
    }

    // Data list.
    auto movi = w.open_list("movi");
    if (lay) {
        lay->movi_type_pos = w.sink.pos() - 4;
        lay->movi_base = w.sink.pos();
    }
    uint64_t movi_type_pos = w.sink.pos() - 4;
    std::vector<uint8_t> frame;
    for (const avi_mux_slot& slot : order) {
        const avi_mux_stream& s = streams[size_t(slot.stream)];
        const avi_mux_frame& f = s.frames[size_t(slot.frame)];
        if (lay) lay->frames.push_back({slot.stream, slot.frame, w.sink.pos()});
        w.chunk_header(avi_mux_chunk_id(slot.stream, s.video), f.size);
        if (dynamic_cast<avi_mux_counting_sink*>(&w.sink)) {
            w.sink.write(nullptr, f.size);
        } else {
            frame = avi_mux_frame_bytes(s, slot.stream, slot.frame);
            w.bytes(frame.data(), frame.size());
        }
        if (f.size & 1) w.u8(0);
    }
    if (opt.index == AVI_MUX_OPENDML) {
        for (size_t si = 0; si < streams.size(); si++) {
            const avi_mux_stream& s = streams[si];
            size_t groups = ix_groups(s);
            std::string sid = avi_mux_chunk_id(int(si), s.video);
            for (size_t g = 0; g < groups; g++) {
                size_t first = per_chunk ? g * per_chunk : 0;
                size_t last =
                    per_chunk ? std::min(s.frames.size(), first + per_chunk) : s.frames.size();
                w.chunk_header("ix" + sid.substr(0, 2), uint32_t(24 + 8 * (last - first)));
                w.u16(2);
                w.u8(0);
                w.u8(1); // index of chunks
                w.u32(uint32_t(last - first));
                w.id(sid);
                w.u64(movi_type_pos);
                w.u32(0);
                for (size_t f = first; f < last; f++) {
                    uint64_t body = 0;
                    if (w.plan)
                        for (const avi_mux_frame_pos& fp : w.plan->frames)
                            if (fp.stream == int(si) && fp.frame == int(f)) {
                                body = fp.header_pos + 8;
                                break;
                            }
                    uint64_t rel = body ? body - movi_type_pos : 0;
                    if (rel > 0x7FFFFFFFu) return -2;
                    w.u32(uint32_t(rel));
                    w.u32(s.frames[f].size | (s.frames[f].key ? 0u : 0x80000000u));
                }
            }
        }
    }
    w.close_list(movi);
    if (lay) lay->movi_end = w.sink.pos();

    if (opt.index == AVI_MUX_IDX1_AFTER) {
        int rv = write_idx1();
        if (rv) return rv;
    }
    if (opt.index == AVI_MUX_KIDX) {
        const int w1 = opt.kidx_widths[0], w2 = opt.kidx_widths[1], w3 = opt.kidx_widths[2];
        for (int wd : {w1, w2, w3})
            if (wd < 1 || wd > 4) return -2;
        if (first_video < 0 || opt.kidx_time_unit == 0) return -2;
        const avi_mux_stream& v = streams[size_t(first_video)];
        const uint64_t base = opt.absolute_offsets ? 4 : w.plan->movi_base;
        std::vector<avi_mux_frame_pos> keys;
        for (const avi_mux_frame_pos& fp : w.plan->frames)
            if (fp.stream == first_video && v.frames[size_t(fp.frame)].key) keys.push_back(fp);
        if (lay) lay->index_pos = w.sink.pos();
        w.chunk_header("kidx", uint32_t(16 + keys.size() * size_t(w1 + w2 + w3)));
        w.id("khdr");
        w.u32(8);
        w.u8(1);
        w.u8(uint8_t(w1));
        w.u8(uint8_t(w2));
        w.u8(uint8_t(w3));
        w.u8(opt.kidx_time_unit);
        w.zeros(3);
        for (const avi_mux_frame_pos& fp : keys) {
            // The record points at the chunk's length field.
            uint64_t off = fp.header_pos + 4 - base;
            uint64_t ms = v.rate ? uint64_t(fp.frame) * v.scale * 1000 / v.rate : 0;
            uint64_t t = ms / opt.kidx_time_unit;
            if (!avi_mux_fits(uint64_t(fp.frame), w1) || !avi_mux_fits(off, w2) ||
                !avi_mux_fits(t, w3))
                return -2;
            w.uN(uint32_t(fp.frame), w1);
            w.uN(uint32_t(off), w2);
            w.uN(uint32_t(t), w3);
        }
    }

    uint64_t end = w.sink.pos();
    uint32_t riff = uint32_t(end - 8);
    uint8_t b[4] = {uint8_t(riff), uint8_t(riff >> 8), uint8_t(riff >> 16), uint8_t(riff >> 24)};
    w.ok = w.sink.patch(riff_size_pos, b, 4) && w.ok;
    if (lay) lay->file_size = end;
    return w.ok ? 0 : -1;
}

int avi_mux_run(avi_mux_sink& sink, const avi_mux_options& opt,
                const std::vector<avi_mux_stream>& streams, avi_mux_layout* layout)
{
    if (streams.empty() || streams.size() > 99) return -2;
    for (const avi_mux_stream& s : streams)
        for (const avi_mux_frame& f : s.frames)
            if (!f.bytes.empty() && f.bytes.size() != f.size) return -2;
    // A key-frame index needs a video stream and a time unit; refused before any byte.
    if (opt.index == AVI_MUX_KIDX &&
        (opt.kidx_time_unit == 0 || std::none_of(streams.begin(), streams.end(),
                                                 [](const avi_mux_stream& s) { return s.video; })))
        return -2;
    avi_mux_counting_sink counter;
    avi_mux_layout plan;
    avi_mux_writer first{counter, opt, streams, &plan, nullptr};
    // The counting pass writes placeholder offsets; only positions matter there.
    avi_mux_layout dummy_plan;
    dummy_plan.movi_type_pos = 0;
    first.plan = &dummy_plan;
    int rv = avi_mux_emit(first);
    if (rv == -2 && opt.index != AVI_MUX_KIDX) return rv;
    avi_mux_layout final_layout;
    avi_mux_writer second{sink, opt, streams, &final_layout, &plan};
    rv = avi_mux_emit(second);
    if (rv) return rv;
    if (layout) *layout = final_layout;
    return 0;
}

} // namespace

uint8_t avi_mux_pattern(int stream, int frame, uint32_t offset)
{
    return uint8_t(stream * 71 + frame * 13 + offset * 3 + (offset >> 8));
}

std::vector<uint8_t> avi_mux_frame_bytes(const avi_mux_stream& s, int stream, int frame)
{
    const avi_mux_frame& f = s.frames[size_t(frame)];
    if (!f.bytes.empty()) return f.bytes;
    std::vector<uint8_t> b(f.size);
    for (uint32_t i = 0; i < f.size; i++) b[i] = avi_mux_pattern(stream, frame, i);
    return b;
}

int avi_mux_write(const avi_mux_options& opt, const std::vector<avi_mux_stream>& streams,
                  std::vector<uint8_t>* out, avi_mux_layout* layout)
{
    if (!out) return -2;
    avi_mux_memory_sink sink(out);
    return avi_mux_run(sink, opt, streams, layout);
}

int avi_mux_write_file(const char* path, const avi_mux_options& opt,
                       const std::vector<avi_mux_stream>& streams, avi_mux_layout* layout)
{
    // Written beside the target and renamed at the end, so that a failure leaves no partial
    // file (and an older file of that name stays as it was).
    std::string temp = std::string(path) + ".partXXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) return -1;
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    FILE* f = fdopen(fd, "wb");
    if (!f) {
        close(fd);
        std::remove(temp.c_str());
        return -1;
    }
    avi_mux_file_sink sink(f);
    int rv = avi_mux_run(sink, opt, streams, layout);
    if (std::fclose(f) != 0 && rv == 0) rv = -1;
    if (rv == 0 && std::rename(temp.c_str(), path) != 0) rv = -1;
    if (rv != 0) std::remove(temp.c_str());
    return rv;
}

avi_mux_stream avi_mux_video(const char (&fourcc)[5], int width, int height, uint32_t rate,
                             uint32_t scale, int n, uint32_t frame_size, int gop)
{
    avi_mux_stream s;
    s.video = true;
    s.fourcc = avi_mux_fourcc(fourcc);
    s.handler = s.fourcc;
    s.width = width;
    s.height = height;
    s.size_image = uint32_t(width * height * 3 / 2);
    s.rate = rate;
    s.scale = scale;
    for (int i = 0; i < n; i++) {
        avi_mux_frame f;
        f.key = gop <= 1 || i % gop == 0;
        // Key frames are larger, and sizes vary so that odd sizes and pad bytes occur.
        f.size = frame_size + (f.key ? frame_size / 2 : 0) + uint32_t(i % 3);
        s.frames.push_back(f);
    }
    return s;
}

avi_mux_stream avi_mux_audio(uint16_t tag, uint16_t channels, uint32_t sample_rate, int n,
                             uint32_t block_size, uint32_t samples_per_block)
{
    avi_mux_stream s;
    s.video = false;
    s.format_tag = tag;
    s.channels = channels;
    s.samples_per_sec = sample_rate;
    if (tag == 1) {
        // Plain samples: one rate unit per sample frame, chunks of block_size bytes.
        s.bits_per_sample = 16;
        s.block_align = uint16_t(2 * channels);
        s.avg_bytes_per_sec = sample_rate * s.block_align;
        s.rate = s.avg_bytes_per_sec;
        s.scale = s.block_align;
        s.sample_size = s.block_align;
    } else {
        s.block_align = uint16_t(block_size);
        s.avg_bytes_per_sec = samples_per_block ? block_size * sample_rate / samples_per_block : 0;
        s.rate = sample_rate;
        s.scale = samples_per_block;
    }
    for (int i = 0; i < n; i++) {
        avi_mux_frame f;
        f.size = block_size;
        f.key = true;
        s.frames.push_back(f);
    }
    return s;
}
