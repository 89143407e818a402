#!/usr/bin/env python3
"""Turns the benchmarks' JSON rows into one table and one JSON file.

Each row holds the (ours, peer) pair of every round. The ratio is formed
pair by pair (ours / peer, the same round), and the table gives the median
of each side, the median ratio and the ratio's min / median / max over the
rounds.

    report.py ROWS.jsonl LOAD.txt OUT.json
"""
import json
import os
import statistics
import sys


def figure(value, unit):
    if value is None:
        return "-"
    if unit == "frames":
        return "%d" % round(value)
    if abs(value) >= 100:
        return "%.0f" % value
    if abs(value) >= 10:
        return "%.1f" % value
    return "%.2f" % value


def main():
    rows_path, load_path, out_path = sys.argv[1:4]
    rows = []
    with open(rows_path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("{"):
                rows.append(json.loads(line))
    loads = []
    if os.path.exists(load_path):
        with open(load_path) as f:
            loads = [float(line.split()[0]) for line in f if line.strip()]

    results = []
    for row in rows:
        ours = [pair[0] for pair in row["rounds"]]
        # A peer figure below 0 means the row has no peer (a cost against nothing).
        peer = [pair[1] for pair in row["rounds"] if pair[1] >= 0]
        ratios = [a / b for a, b in row["rounds"] if b > 0]
        results.append({
            "name": row["name"],
            "peer": row["peer"],
            "unit": row["unit"],
            "better": row["better"],
            "note": row["note"],
            "runs": len(row["rounds"]),
            "rounds": row["rounds"],
            "ours": statistics.median(ours),
            "theirs": statistics.median(peer) if peer else None,
            "ratio": {
                "min": min(ratios), "median": statistics.median(ratios), "max": max(ratios),
            } if ratios else None,
        })

    machine = {
        "cores": os.cpu_count(),
        "load_1min": {
            "min": min(loads), "mean": sum(loads) / len(loads), "max": max(loads),
            "samples": len(loads),
        } if loads else None,
    }
    with open(out_path, "w") as f:
        json.dump({"machine": machine, "rows": results}, f, indent=2)
        f.write("\n")

    header = ["measurement", "unit", "ours", "peer", "peer program", "ratio", "better", "runs",
              "ratio min/median/max"]
    table = [header]
    for r in results:
        ratio = r["ratio"]
        table.append([
            r["name"], r["unit"], figure(r["ours"], r["unit"]), figure(r["theirs"], r["unit"]),
            r["peer"], "%.2f" % ratio["median"] if ratio else "-", r["better"], str(r["runs"]),
            "%.2f / %.2f / %.2f" % (ratio["min"], ratio["median"], ratio["max"]) if ratio else "-",
        ])
    widths = [max(len(line[i]) for line in table) for i in range(len(header))]
    numeric = {2, 3, 5, 7}
    for n, line in enumerate(table):
        cells = [cell.rjust(widths[i]) if i in numeric else cell.ljust(widths[i])
                 for i, cell in enumerate(line)]
        print("  ".join(cells).rstrip())
        if n == 0:
            print("  ".join("-" * w for w in widths))
    print()
    print("ours and peer: medians over the runs; ratio = ours / peer, formed round by round "
          "(median, and min / median / max); 'better' says which way is better.")
    if loads:
        print("machine: %d cores, load average (1 min) during the run: min %.1f, mean %.1f, "
              "max %.1f (%d samples)" % (machine["cores"], machine["load_1min"]["min"],
                                          machine["load_1min"]["mean"],
                                          machine["load_1min"]["max"], len(loads)))
    print("JSON: %s" % out_path)


if __name__ == "__main__":
    main()
