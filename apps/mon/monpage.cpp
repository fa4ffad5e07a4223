// The station page. Every decoded text reaches the document as a text node (textContent),
// never as markup; the script polls the JSON of the spot log and the latest waterfall.
#include "apps/mon/monpage.h"

// Supplies the page as two string constants, a static HTML skeleton and the script that fills it.
// The two are tied together only by element ids: the script looks up status, fall, spot-rows,
// mode-rows, hour-head and hour-rows, so an id renamed here must be renamed there too. The script
// element stands last in the body because the script runs its first refresh as soon as it loads
// and needs those elements to exist by then. The image starts hidden and is shown only once a
// waterfall has loaded. Neither text may contain its own closing raw-string delimiter.
const char MON_PAGE_HTML[] = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Station monitor</title>
<style>
body { font-family: sans-serif; margin: 1em 2em; background: #18181c; color: #ddd; }
h1 { font-size: 1.4em; margin: 0.2em 0; }
h2 { font-size: 1.1em; margin: 1.2em 0 0.4em; }
table { border-collapse: collapse; }
th, td { padding: 0.15em 0.8em; text-align: left; border-bottom: 1px solid #333; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
tr.deep td { color: #ff8c00; }
#fall { max-width: 100%; border: 1px solid #444; }
#status { color: #888; font-size: 0.9em; }
.side { display: inline-block; vertical-align: top; margin-right: 3em; }
</style>
</head>
<body>
<h1>Station monitor</h1>
<p id="status">loading&hellip;</p>
<img id="fall" alt="latest waterfall" hidden>
<h2>Recent spots</h2>
<table id="spots">
<thead><tr><th>Time UTC</th><th>Mode</th><th>Callsign</th><th>Locator</th>
<th class="num">SNR dB</th><th class="num">RF Hz</th></tr></thead>
<tbody id="spot-rows"></tbody>
</table>
<div class="side">
<h2>Spots per mode</h2>
<table id="modes"><thead><tr><th>Mode</th><th class="num">Spots</th></tr></thead>
<tbody id="mode-rows"></tbody></table>
</div>
<div class="side">
<h2>Spots per hour</h2>
<table id="hours"><thead id="hour-head"></thead><tbody id="hour-rows"></tbody></table>
</div>
<script src="page.js"></script>
</body>
</html>
)html";

// Both JSON replies are awaited before any table is touched, so a failed request leaves the old
// rows standing and changes only the status line. The waterfall is requested outside the try block
// and is therefore retried even then; its changing t value keeps the browser from reusing a cached
// image. hourTable pivots one record per hour and mode into one row per hour, in order of first
// appearance: OPERA 3 and PI4 1 for the same hour become one row with 3 and 1, and a mode without
// a record shows 0. Its numeric columns start at 1 because column 0 holds the hour.
const char MON_PAGE_JS[] = R"js("use strict";
// Refreshes the spot table, the counts and the waterfall from the monitor every 15 s.
const REFRESH_MS = 15000;
const SPOTS_SHOWN = 100;

function row(cells, numeric) {
  const tr = document.createElement("tr");
  cells.forEach((text, k) => {
    const td = document.createElement("td");
    td.textContent = text;
    if (numeric.includes(k)) td.className = "num";
    tr.appendChild(td);
  });
  return tr;
}

function timeText(iso) {
  return iso === null ? "unknown" : iso.replace("T", " ").replace("Z", "");
}

function spotRow(s) {
  const mode = s.submode === "" ? s.mode : s.mode + " " + s.submode;
  const rf = s.rf_hz === null ? "" : s.rf_hz.toFixed(0);
  const tr = row([timeText(s.time), mode, s.call, s.locator, s.snr_db.toFixed(0), rf], [4, 5]);
  if (s.deep) tr.className = "deep";
  return tr;
}

function hourTable(hours) {
  const modes = [...new Set(hours.map(h => h.mode))].sort();
  const byHour = new Map();
  for (const h of hours) {
    if (!byHour.has(h.hour)) byHour.set(h.hour, {});
    byHour.get(h.hour)[h.mode] = h.count;
  }
  document.getElementById("hour-head").replaceChildren(row(["Hour UTC", ...modes], []));
  const rows = [...byHour.entries()].map(([hour, counts]) =>
    row([timeText(hour).slice(0, 16), ...modes.map(m => String(counts[m] || 0))],
        modes.map((m, k) => k + 1)));
  document.getElementById("hour-rows").replaceChildren(...rows);
}

async function getJson(url) {
  const r = await fetch(url, { cache: "no-store" });
  if (!r.ok) throw new Error(url + ": " + r.status);
  return r.json();
}

async function refresh() {
  try {
    const [spots, stats] = await Promise.all(
      [getJson("spots?limit=" + SPOTS_SHOWN), getJson("stats")]);
    document.getElementById("spot-rows").replaceChildren(...spots.map(spotRow));
    document.getElementById("mode-rows").replaceChildren(
      ...stats.modes.map(m => row([m.mode, String(m.count)], [1])));
    hourTable(stats.hours);
    document.getElementById("status").textContent =
      stats.total + " spot(s) in the log, updated " + new Date().toISOString().slice(11, 19) + " UTC";
  } catch (e) {
    document.getElementById("status").textContent = "cannot reach the monitor: " + e.message;
  }
  const fall = document.getElementById("fall");
  fall.onload = () => { fall.hidden = false; };
  fall.onerror = () => { fall.hidden = true; };
  fall.src = "waterfall.png?t=" + Date.now();
}

refresh();
setInterval(refresh, REFRESH_MS);
)js";
