// krinnVexaProbe: a test-only pair (built into libvexa_probe.so, never into
// libvexa.so) taking one argument of every kind, so tests can check the
// record of each kind and the element access of each dtype.
//   mode 0: out[i] = in[i] * scale   (in and out may differ in dtype)
//   mode 1: out[i] = scale + i        (the fill pattern)
//   mode 2: out[i] = number of bytes of `text` (proves the copy outlives the caller's text)
// Requires `count` == number of tensors in `list` and == size of `ints`.
#include "core/vexa_op.h"

VEXA_QUERY(krinnVexaProbe, const kriTensor* in, const kriTensor* out, const kriTensorList* list,
           const kriIntArray* ints, double scale, int64_t mode, bool flag, uint32_t count, const char* text) {
    VEXA_RECORD(q)
        .arg("in", in)
        .arg("out", out)
        .arg("list", list)
        .arg("ints", ints)
        .arg("scale", scale)
        .arg("mode", mode)
        .arg("flag", flag)
        .arg("count", count)
        .arg("text", text);
    const vexa::View I = q.optionalView("in", in), O = q.view("out", out);
    const std::vector<vexa::View> L = q.views("list", list);
    const std::vector<int64_t> N = q.ints("ints", ints);
    const std::string T = q.text("text", text);
    q.checkAccessible(I);
    q.checkAccessible(O);
    q.check(mode >= 0 && mode <= 2, "mode must be 0, 1 or 2, got ", mode);
    q.check(mode != 0 || I.present, "in is required in mode 0");
    q.check(mode != 0 || I.numel == O.numel, "in and out must have as many elements");
    q.check(L.size() == count && N.size() == count, "count ", count, " must match list ", L.size(), " and ints ",
            N.size());
    if (!q.ok())
        return q.finish();
    const uint64_t workspace = flag ? 64 : 0;
    return q.accept(workspace, [I, O, T, scale, mode](vexa::LaunchContext&) {
        if (mode == 1) {
            vexa::FillPattern(O, scale);
            return;
        }
        for (int64_t i = 0; i < O.numel; ++i) {
            O.set(i, mode == 0 ? I.get(i) * scale : static_cast<double>(T.size()));
        }
    });
}

VEXA_LAUNCH(krinnVexaProbe)
