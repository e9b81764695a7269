// Feeds a `git log --format='%H %P'` listing to the history state in pages of 200, as the page
// gets them, and reports the median total time and the worst single page.
//   node layout_run.mjs HISTORY_MODULE LOG_FILE RUNS
import { readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";

const [modulePath, logPath, runsText] = process.argv.slice(2);
const { PAGE_SIZE, pageArrived, pageRequested, startHistory } = await import(pathToFileURL(modulePath).href);
const entries = readFileSync(logPath, "utf8")
  .split("\n")
  .filter(Boolean)
  .map((line) => {
    const [sha, ...parents] = line.split(" ");
    return { sha, shortSha: sha.slice(0, 7), author: "bench", authorEmail: "", timestampSecs: 0, parents, subject: "", filesChanged: 0, insertions: 0, deletions: 0, refs: [] };
  });

const totals = [];
let worst = 0;
let lanes = 0;
for (let run = 0; run < Number(runsText); run++) {
  const start = performance.now();
  let s = startHistory("all", 1);
  for (let skip = 0; skip < entries.length; skip += PAGE_SIZE) {
    const t = performance.now();
    s = pageArrived(pageRequested(s), 1, s.answered, entries.slice(skip, skip + PAGE_SIZE));
    worst = Math.max(worst, performance.now() - t);
  }
  totals.push(performance.now() - start);
  if (s.count !== entries.length) throw new Error(`listed ${s.count} of ${entries.length}`);
  lanes = Math.max(...s.pages.flatMap((p) => p.rows.map((r) => r.width)));
}
totals.sort((a, b) => a - b);
const median = totals[Math.floor((totals.length - 1) / 2)];
console.log(`[bench] page layout of ${entries.length} commits in pages of ${PAGE_SIZE}: median ${median.toFixed(0)} ms, worst page ${worst.toFixed(1)} ms, widest row ${lanes} lanes`);
console.log(`[bench] peak RSS ${(process.resourceUsage().maxRSS / 1024).toFixed(0)} MiB`);
