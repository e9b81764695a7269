"""A git fast-import stream: COMMITS commits on main with BRANCHES side branches of ten
commits each, forked off main eight at a time at even intervals, worked on side by side with
main and merged back one by one, so the graph runs up to nine lanes wide. No files, so the
import is quick.
  python3 history_stream.py COMMITS BRANCHES"""
import sys

commits, branches = int(sys.argv[1]), int(sys.argv[2])
out = sys.stdout
mark = 0
when = 1_600_000_000


def commit(ref, parents, text):
    global mark, when
    mark += 1
    when += 1
    out.write(f"commit {ref}\nmark :{mark}\ncommitter bench <bench@vashel.invalid> {when} +0000\n")
    out.write(f"data {len(text)}\n{text}\n")
    if parents:
        out.write(f"from :{parents[0]}\n")
    for p in parents[1:]:
        out.write(f"merge :{p}\n")
    return mark


head = None
made = 0
branch = 0
group = 8
every = max(1, commits // (branches // group + 1))
while made < commits:
    head = commit("refs/heads/main", [head] if head else [], f"main {made}")
    made += 1
    if made % every == 0 and branch + group <= branches and made + group * 12 <= commits:
        sides = [head] * group
        names = [f"refs/heads/side{branch + k}" for k in range(group)]
        for n in range(10):
            for k in range(group):
                sides[k] = commit(names[k], [sides[k]], f"side {branch + k}.{n}")
                made += 1
            head = commit("refs/heads/main", [head], f"main {made}")
            made += 1
        for k in range(group):
            head = commit("refs/heads/main", [head, sides[k]], f"merge side {branch + k}")
            made += 1
        branch += group
