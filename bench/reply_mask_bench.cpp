// Masking of a reply of 1, 4, 10 and 16 MB that is not valid JSON, as sync_audit logs it
// (masked, then escaped for the log line), for texts that cost a reader the
// most: the start of a secret's name repeated, a run of backslashes, quoted
// names, a JSON job list cut short with a password in every job, and an
// HTML page.  Bytes per second are reported; each iteration is one reply.
#include <benchmark/benchmark.h>

#include <string>

#include "log_text.h"
#include "reply_mask.h"

namespace {

size_t reply_size = 10 * 1000 * 1000;

std::string Repeat(const std::string& piece) {
    std::string out;
    out.reserve(reply_size + piece.size());
    while (out.size() < reply_size) out += piece;
    out.resize(reply_size);
    return out;
}

std::string Reply(int kind) {
    switch (kind) {
        case 0: return Repeat("passw");
        case 1: return Repeat("\\");
        case 2: return "{" + Repeat("\"passw\":");
        case 3: {
            const std::string job =
                "{\"job_id\":\"j\",\"output_plugins\":[{\"plugin_name\":\"sql_sink\",\"plugin_param\":"
                "\"{\\\"hostaddr\\\":\\\"h\\\",\\\"port\\\":\\\"3306\\\",\\\"user\\\":\\\"u\\\","
                "\\\"password\\\":\\\"S3cret\\\"}\"}],\"metadb\":\"h:3306\",\"meta_passwd\":\"S3cret\"},";
            return "{\"attachment\":[" + Repeat(job);
        }
        case 4: return Repeat("<tr><td>user</td><td>password reset</td></tr>\n<p>Bad gateway</p>\n");
        case 5: return "password=" + Repeat("correct horse battery ");
        case 6: return "{\"p\":\"" + Repeat("{\\\"a\\\":\\\"{\\\\\\\"password\\\\\\\":\\\\\\\"x\\\\\\\"}\\\"},");
        default: return "{\"a\":\"" + Repeat("p\\u0061ssword\\u003a\\u0022x\\u0022 ");
    }
}

const char* const kNames[] = {"passw_repeated", "backslashes", "quoted_names", "job_list_cut_short",
                              "html_page", "unquoted_secret_with_blanks", "nested_escaped_members",
                              "u_escapes"};

void BM_LogMaskedReply(benchmark::State& state) {
    reply_size = static_cast<size_t>(state.range(1)) * 1000 * 1000;
    const std::string reply = Reply(static_cast<int>(state.range(0)));
    state.SetLabel(kNames[state.range(0)]);
    size_t shown = 0;
    for (auto _ : state) {
        const std::string line = LoggableText(MaskSecretsForLog(reply));
        shown = line.size();
        benchmark::DoNotOptimize(line.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
    state.counters["shown_bytes"] = static_cast<double>(shown);
}

BENCHMARK(BM_LogMaskedReply)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 7, 1), {1, 4, 10, 16}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
