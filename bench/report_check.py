#!/usr/bin/env python3
# bench/report_check.py: the report's figures in time read again from the definitions in the
# README, apart from the C++ code: recomputes every figure of one run (its shards merged) from the
# files of a folder and compares them with what vantrel-report -json printed, to 1e-9 relative.
#
#   vantrel-report -json DIR >report.json && bench/report_check.py DIR report.json
import glob, json, math, sys, os, itertools
from statistics import NormalDist
N01 = NormalDist()
d = sys.argv[1]
rep = json.load(open(sys.argv[2]))
order = ["1m","3m","5m","15m","30m","1h","2h"]
rows = {}
series = set()
for f in sorted(os.listdir(d)):
    if f.startswith("results") and f.endswith(".jsonl"):
        for line in open(os.path.join(d, f)):
            r = json.loads(line)
            if r.get("error"): continue
            c = (r["strategy"], r["threshold"], r["interval"])
            rows[c] = rows.get(c, 0) + 1
            series.add((r["inst_id"],) + c)
from datetime import datetime
def ms(t): return int(datetime.fromisoformat(t.replace("Z","+00:00")).timestamp()*1000)
DAY = 86400000
summ = {}
for f in sorted(glob.glob(os.path.join(d, "*.json"))):
    text = open(f).read()
    if text.startswith("{\n"): summ = json.loads(text); break
if summ.get("from") and summ.get("to"):
    first = ms(summ["from"]) // DAY
    T = (ms(summ["to"]) - 1) // DAY - first + 1
else:
    times = [(json.loads(l)["entry_time"], json.loads(l)["exit_time"]) for f in sorted(os.listdir(d)) if f.startswith("trades") and f.endswith(".jsonl") for l in open(os.path.join(d, f))]
    first = min(t[0] for t in times) // DAY
    T = max(t[1] for t in times) // DAY - first + 1
sums = {c: [0.0]*T for c in rows}
agg = {c: dict(n=0, s=0.0, g=0.0, l=0.0, lost=False, hold=0, bars=0, reasons={}) for c in rows}
for f in sorted(os.listdir(d)):
    if f.startswith("trades") and f.endswith(".jsonl"):
        for line in open(os.path.join(d, f)):
            t = json.loads(line)
            c = (t["strategy"], t["threshold"], t["interval"])
            if (t["inst_id"],) + c not in series: continue
            day = t["exit_time"] // DAY - first
            x = t["realized_roi_pct"]
            if 0 <= day < T: sums[c][day] += x
            a = agg[c]; a["n"] += 1; a["s"] += x; a["hold"] += t["exit_time"] - t["entry_time"]; a["bars"] += t["hold_bars"]
            if x > 0: a["g"] += x
            if x < 0: a["l"] += x; a["lost"] = True
            a["reasons"][t["exit_reason"]] = a["reasons"].get(t["exit_reason"], 0) + 1
combos = sorted(rows, key=lambda c: (c[0], c[1], order.index(c[2]) if c[2] in order else 99, c[2]))
def mean(x): return sum(x)/len(x)
def sharpe(r):
    if len(r) < 2 or all(v == r[0] for v in r): return None
    m = mean(r); sd = math.sqrt(sum((v-m)**2 for v in r)/(len(r)-1))
    return m/sd if sd > 0 else None
fig = {}
for c in combos:
    r = [s / rows[c] / 100 for s in sums[c]]
    sr = sharpe(r)
    neg = [min(v, 0)**2 for v in r]
    sortino = mean(r)/math.sqrt(sum(neg)/len(r))*math.sqrt(365) if any(v < 0 for v in r) else None
    e = 0; peak = 0; dd = 0
    for v in r:
        e += v; peak = max(peak, e); dd = max(dd, peak - e)
    g3 = g4 = None
    if sr is not None:
        m = mean(r); m2 = sum((v-m)**2 for v in r)/len(r); m3 = sum((v-m)**3 for v in r)/len(r); m4 = sum((v-m)**4 for v in r)/len(r)
        g3 = m3/m2**1.5; g4 = m4/m2**2
    a = agg[c]
    fig[c] = dict(r=r, sr=sr, g3=g3, g4=g4, sharpe=sr*math.sqrt(365) if sr is not None else None, sortino=sortino,
        max_drawdown_time=dd*100, profit_factor=a["g"]/abs(a["l"]) if a["lost"] else None,
        expectancy=a["s"]/a["n"] if a["n"] else None, exposure=a["hold"]/(rows[c]*T*DAY) if a["n"] else 0,
        mean_hold_bars=a["bars"]/a["n"] if a["n"] else None, mean_hold_seconds=a["hold"]/1000/a["n"] if a["n"] else None,
        exit_reasons=a["reasons"])
defined = [c for c in combos if fig[c]["sr"] is not None]
Nn = len(defined)
srs = [fig[c]["sr"] for c in defined]
g = 0.5772156649015329
V = sum((s-mean(srs))**2 for s in srs)/(Nn-1)
sr0 = math.sqrt(V)*((1-g)*N01.inv_cdf(1-1/Nn) + g*N01.inv_cdf(1-1/(Nn*math.e)))
def psr(c, b):
    f = fig[c]
    if f["sr"] is None: return None
    arg = 1 - f["g3"]*f["sr"] + (f["g4"]-1)/4*f["sr"]**2
    if arg <= 0: return None
    # erfc keeps the digits of the lower tail, which 1 + erf loses.
    return 0.5 * math.erfc(-((f["sr"]-b)*math.sqrt(T-1)/math.sqrt(arg)) / math.sqrt(2))
for c in combos:
    fig[c]["psr"] = psr(c, 0); fig[c]["dsr"] = psr(c, sr0)
# PBO
def sh0(r):
    s = sharpe(r); return 0.0 if s is None else s
def near(a, b): return abs(a-b) <= 1e-14 or abs(a-b) <= 1e-12*max(abs(a), abs(b))
def ranks(x):
    idx = sorted(range(len(x)), key=lambda i: x[i]); out = [0]*len(x); i = 0
    while i < len(idx):
        j = i+1
        while j < len(idx) and near(x[idx[j-1]], x[idx[j]]): j += 1
        for k in range(i, j): out[idx[k]] = (i+1+j)/2
        i = j
    return out
skip = T % 16; L = (T-skip)//16
M = [fig[c]["r"][skip:] for c in defined]
blocks = [[m[k*L:(k+1)*L] for k in range(16)] for m in M]
lams = []; losses = 0
for ins in itertools.combinations(range(16), 8):
    outs = [k for k in range(16) if k not in ins]
    isS = [sh0([v for k in ins for v in b[k]]) for b in blocks]
    ooS = [sh0([v for k in outs for v in b[k]]) for b in blocks]
    best = 0
    for i in range(1, Nn):
        if isS[i] > isS[best] and not near(isS[i], isS[best]): best = i
    w = ranks(ooS)[best]/(Nn+1); lams.append(math.log(w/(1-w)))
    if sum(v for k in outs for v in blocks[best][k]) < -1e-12: losses += 1
pbo = sum(1 for l in lams if l <= 0)/len(lams)
sl = sorted(lams); med = (sl[len(sl)//2-1] + sl[len(sl)//2])/2
# compare
worst = 0.0; checked = 0
def cmp(name, got, want):
    global worst, checked
    if want is None or got is None:
        if want is not got and not (want is None and got is None): print("MISMATCH", name, got, want)
        return
    rel = abs(got-want)/max(abs(want), 1e-300) if want != 0 else abs(got)
    worst = max(worst, rel); checked += 1
    if rel > 1e-9: print("MISMATCH", name, got, want, rel)
run = rep["runs"][0]
cmp("days", run["days"], T); cmp("combinations", run["combinations"], Nn)
cmp("pbo", run["pbo"], pbo); cmp("median", run["pbo_median_logit"], med); cmp("loss", run["pbo_loss_share"], losses/len(lams))
for row in rep["ranking"]:
    c = (row["strategy"], row["threshold"], row["interval"])
    for k in ["sharpe","sortino","max_drawdown_time","profit_factor","expectancy","exposure","mean_hold_bars","mean_hold_seconds","psr","dsr"]:
        cmp(str(c)+" "+k, row[k], fig[c][k])
    if row["exit_reasons"] != fig[c]["exit_reasons"]: print("MISMATCH reasons", c)
print(f"T={T} N={Nn} PBO={pbo} median={med} loss={losses/len(lams)}; {checked} figures, worst relative difference {worst:.3g}")
