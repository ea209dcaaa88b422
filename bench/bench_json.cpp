// JSON reader and writer against RapidJSON on the system's typical loads:
// small control messages (parse and read every key, build and write) and a
// 1 MB settings-like document.
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"

#ifdef QZ_HAVE_RAPIDJSON
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#endif

namespace {

// The adjacent literals join into one message. The read benchmarks look up each of its keys by
// name, and the write benchmarks build the same members by hand, so a change here has to be
// repeated in both.
const std::string kControl =
    R"({"_":"id?","pool":"workers","criterion":{"policy":1,"timeout":30.5},)"
    R"("trace":{"qz":"c1a2b3c4d5e6f7g8h9i0j1k2l","v":true}})";

// A settings file: a few top-level keys, a large array of pool objects.
std::string makeSettings(std::size_t target) {
    std::string s = R"({"version":2,"name":"grid-a","port":6001,"pools":[)";
    // The size is tested before each append, so the text passes target by at most one pool object
    // plus the closing part.
    for (int i = 0; s.size() < target; ++i) {
        // The comma goes before every element but the first, which leaves none trailing before the
        // closing bracket.
        if (i) s += ',';
        // In a raw literal \" stays two characters, a JSON escape. With i = 7 the name is pool7
        // and the command decodes to /opt/bin/node --index "7" --verbose, so parsers also meet
        // escaped strings.
        s += R"({"name":"pool)" + std::to_string(i) + R"(","min":1,"max":16,"memory":2048.5,)"
             R"("command":"/opt/bin/node --index \")" + std::to_string(i) + R"(\" --verbose",)"
             R"("env":{"PATH":"/usr/bin:/bin","HOME":"/home/user"},"tags":["a","b","c"],)"
             R"("scale":{"up":0.75,"down":0.25,"cooldown":30},"enabled":true})";
    }
    s += R"(],"monitor":{"period":5,"verbose":false}})";
    return s;
}

const std::string& settings() {
    // Built once, on the first call. Callers fetch the reference before their timed loop, so
    // generating the 1,048,576 or more bytes is not measured.
    static const std::string s = makeSettings(1 << 20);
    return s;
}

// Shared by both control read benchmarks, so they differ only in how the text was parsed.
// DoNotOptimize keeps the compiler from dropping reads whose results go nowhere.
void readControl(const JSON::JIStream& r, benchmark::State&) {
    benchmark::DoNotOptimize(r.ReadStringView("_"));
    benchmark::DoNotOptimize(r.ReadStringView("pool"));
    JSON::JIStream c = r.ReadObject("criterion");
    benchmark::DoNotOptimize(c.ReadInteger("policy"));
    benchmark::DoNotOptimize(c.ReadDouble("timeout"));
    JSON::JIStream t = r.ReadObject("trace");
    benchmark::DoNotOptimize(t.ReadStringView("qz"));
    benchmark::DoNotOptimize(t.ReadBoolean("v"));
}

void BM_Control_Read_QZ(benchmark::State& state) {
    for (auto _ : state) {
        // A new reader for each iteration puts its construction and destruction in the measured
        // time.
        JSON::JIStream r;
        r.Parse(QZ::StringView(kControl), true);
        readControl(r, state);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kControl.size()));
}
BENCHMARK(BM_Control_Read_QZ);

void BM_Control_ReadView_QZ(benchmark::State& state) {
    for (auto _ : state) {
        JSON::JIStream r;
        // kControl lives as long as the program, so the text outlasts the reader whatever the
        // parse keeps of it.
        r.ParseView(QZ::StringView(kControl), true);
        readControl(r, state);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kControl.size()));
}
BENCHMARK(BM_Control_ReadView_QZ);

void BM_Control_Write_QZ(benchmark::State& state) {
    for (auto _ : state) {
        // Both nested objects are complete before they are added to m.
        JSON::JOStream criterion;
        criterion.Add("policy", 1);
        criterion.Add("timeout", 30.5);
        JSON::JOStream trace;
        trace.Add("qz", "c1a2b3c4d5e6f7g8h9i0j1k2l");
        trace.Add("v", true);
        JSON::JOStream m;
        m.Add("_", "id?");
        m.Add("pool", "workers");
        m.Add("criterion", criterion);
        m.Add("trace", trace);
        std::string s = m.ToString();
        benchmark::DoNotOptimize(s.data());
    }
}
BENCHMARK(BM_Control_Write_QZ);

void BM_Settings_Parse_QZ(benchmark::State& state) {
    const std::string& s = settings();
    for (auto _ : state) {
        JSON::JIStream r;
        bool ok = r.Parse(QZ::StringView(s), true);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_Settings_Parse_QZ);

void BM_Settings_ParseAndReadPools_QZ(benchmark::State& state) {
    const std::string& s = settings();
    for (auto _ : state) {
        JSON::JIStream r;
        r.Parse(QZ::StringView(s), true);
        double total = 0;
        // Each pool holds 2048.5, so four pools would give 8194. The sum makes one result depend
        // on every read.
        for (const JSON::JIStream& pool : r.ReadObjects("pools")) total += pool.ReadDouble("memory");
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_Settings_ParseAndReadPools_QZ);

#ifdef QZ_HAVE_RAPIDJSON

void BM_Control_Read_RapidJSON(benchmark::State& state) {
    for (auto _ : state) {
        rapidjson::Document d;
        // This overload takes pointer and length and leaves the constant text unmodified, unlike
        // in-situ parsing.
        d.Parse(kControl.data(), kControl.size());
        benchmark::DoNotOptimize(d["_"].GetString());
        benchmark::DoNotOptimize(d["pool"].GetString());
        // A reference into d, valid only while d lives. The operator[] lookup asserts that the key
        // exists.
        const rapidjson::Value& c = d["criterion"];
        benchmark::DoNotOptimize(c["policy"].GetInt());
        benchmark::DoNotOptimize(c["timeout"].GetDouble());
        const rapidjson::Value& t = d["trace"];
        benchmark::DoNotOptimize(t["qz"].GetString());
        benchmark::DoNotOptimize(t["v"].GetBool());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kControl.size()));
}
BENCHMARK(BM_Control_Read_RapidJSON);

void BM_Control_Write_RapidJSON(benchmark::State& state) {
    for (auto _ : state) {
        rapidjson::StringBuffer buf;
        // The writer emits text as the calls arrive, so keys and values must alternate and each
        // StartObject needs its EndObject. It refers to buf, which must therefore outlive it.
        rapidjson::Writer<rapidjson::StringBuffer> w(buf);
        w.StartObject();
        w.Key("_");
        w.String("id?");
        w.Key("criterion");
        w.StartObject();
        w.Key("policy");
        w.Int(1);
        w.Key("timeout");
        w.Double(30.5);
        w.EndObject();
        w.Key("pool");
        w.String("workers");
        w.Key("trace");
        w.StartObject();
        w.Key("qz");
        w.String("c1a2b3c4d5e6f7g8h9i0j1k2l");
        w.Key("v");
        w.Bool(true);
        w.EndObject();
        w.EndObject();
        // Copied out so that this benchmark, like BM_Control_Write_QZ, ends with a std::string.
        std::string s(buf.GetString(), buf.GetSize());
        benchmark::DoNotOptimize(s.data());
    }
}
BENCHMARK(BM_Control_Write_RapidJSON);

void BM_Settings_Parse_RapidJSON(benchmark::State& state) {
    const std::string& s = settings();
    for (auto _ : state) {
        rapidjson::Document d;
        d.Parse(s.data(), s.size());
        benchmark::DoNotOptimize(d.HasParseError());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_Settings_Parse_RapidJSON);

void BM_Settings_ParseAndReadPools_RapidJSON(benchmark::State& state) {
    const std::string& s = settings();
    for (auto _ : state) {
        rapidjson::Document d;
        d.Parse(s.data(), s.size());
        double total = 0;
        // GetArray returns a light view of the elements inside d, so the pools are not copied.
        for (const auto& pool : d["pools"].GetArray()) total += pool["memory"].GetDouble();
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_Settings_ParseAndReadPools_RapidJSON);

#endif

}  // namespace

// The BENCHMARK lines register during static initialisation, before this main runs them. It stands
// outside the unnamed namespace because main must be a global function.
BENCHMARK_MAIN();
