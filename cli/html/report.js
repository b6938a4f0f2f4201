// Draws the report from the JSON in #report-data. Everything shown comes
// from there as text (textContent), never as markup.
(function () {
  "use strict";
  const data = JSON.parse(document.getElementById("report-data").textContent);
  const page = document.getElementById("page");

  function el(tag, attrs, children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
    for (const c of children || []) e.append(c instanceof Node ? c : document.createTextNode(String(c)));
    return e;
  }
  function section(title, id) {
    const h = el("h2", id ? { id: id } : {}, [title]);
    page.append(h);
    return h;
  }
  function table(id, columns, rows, numeric) {
    const head = el("tr", {}, columns.map((c, i) => el("th", numeric && numeric(i) ? { class: "n" } : {}, [c])));
    const body = el("tbody", {}, rows.map((r) => r instanceof Node ? r : el("tr", {}, r.map((v, i) =>
      v instanceof Node ? v : el("td", numeric && numeric(i) ? { class: "n" } : {}, [v])))));
    return el("table", { id: id }, [el("thead", {}, [head]), body]);
  }
  const verdictClass = (pass) => (pass ? "pass" : "fail");
  if (data.search) {
    drawSearch(data.search);
    document.body.setAttribute("data-ready", "yes");
    return;
  }

  // --- the run ---------------------------------------------------------------
  page.append(el("h1", {}, ["frameload report" + (data.name ? ": " + data.name : "")]));
  const runRows = data.run.map(([k, v]) => [k, v]);
  runRows.push(["result", el("td", { class: data.result.state, id: "result" }, [data.result.text])]);
  page.append(table("table-run", ["", ""], runRows.map((r) =>
    el("tr", {}, [el("th", {}, [r[0]]), r[1] instanceof Node ? r[1] : el("td", {}, [r[1]])]))));
  if (data.problems.length) {
    page.append(el("p", { id: "problems", class: "fault" }, ["problems: " + data.problems.join(", ")]));
  }
  if (data.thresholds.length) {
    page.append(table("table-thresholds", ["threshold", "measured", ""], data.thresholds.map((t) =>
      el("tr", {}, [el("td", {}, [t.expr]), el("td", { class: "n" }, [t.value]),
                    el("td", { class: verdictClass(t.pass) }, [t.pass ? "pass" : "FAIL"])]))));
  }

  // --- a comparison ----------------------------------------------------------
  if (data.comparison) {
    const c = data.comparison;
    section("comparison: " + c.base + " \u2192 " + c.new, "comparison");
    page.append(el("p", { id: "comparison-result", class: verdictClass(c.pass) },
                   [c.pass ? "pass: every tolerance holds" : "FAIL: a tolerance failed"]));
    for (const d of c.differences) page.append(el("p", { class: "note" }, ["the runs differ in " + d]));
    page.append(table("table-compare", ["metric", "base", "new", "change", "tolerance", ""], c.rows.map((r) =>
      el("tr", {}, [el("td", {}, [r.metric]), el("td", { class: "n" }, [r.base]), el("td", { class: "n" }, [r.new]),
                    el("td", { class: "n" }, [r.change]), el("td", {}, [r.tolerance]),
                    el("td", { class: r.tolerance ? verdictClass(r.pass) : "" },
                       [r.tolerance ? (r.pass ? "pass" : "FAIL") + (r.note ? " (" + r.note + ")" : "") : ""])]))));
  }

  // --- charts ----------------------------------------------------------------
  section("over time and by percentile");
  const charts = el("div", { class: "charts" });
  page.append(charts);
  const colors = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b"];
  function chart(id, title, datasets, scales, points, into) {
    const canvas = el("canvas", { id: id, "data-series": datasets.map((d) => d.label).join(","),
                                  "data-points": String(points) });
    (into || charts).append(el("div", { class: "chart" }, [canvas]));
    datasets.forEach((d, i) => {
      d.borderColor = d.borderColor || colors[i % colors.length];
      d.backgroundColor = d.borderColor;
      d.pointRadius = 0;
      d.borderWidth = d.borderWidth || 1.5;
    });
    if (typeof Chart === "undefined") return;
    new Chart(canvas, {
      type: "line",
      data: { datasets: datasets },
      options: {
        animation: false, responsive: true, maintainAspectRatio: false, parsing: false, normalized: true,
        interaction: { mode: "nearest", intersect: false },
        plugins: { title: { display: true, text: title }, legend: { position: "bottom" } },
        scales: scales,
      },
    });
    canvas.setAttribute("data-drawn", "yes");
  }
  const s = data.seconds;
  const xy = (xs, ys) => xs.map((x, i) => ({ x: x, y: ys[i] }));
  const seconds = { type: "linear", title: { display: true, text: "s" } };
  const rates = [
    { label: "sent/s", data: xy(s.t, s.sent) },
    { label: "echoed/s", data: xy(s.t, s.echoed), borderDash: [6, 3] },
    { label: "connected", data: xy(s.t, s.connected), yAxisID: "clients" },
  ];
  if (s.target_rate && s.target_rate.some((v) => v > 0)) {
    rates.push({ label: "target rate", data: xy(s.t, s.target_rate), borderColor: "#999999", borderDash: [2, 2] });
    rates.push({ label: "target clients", data: xy(s.t, s.target_clients), yAxisID: "clients",
                 borderColor: "#bbbbbb", borderDash: [2, 2] });
  }
  chart("chart-rates", "frames per second, connected clients", rates, { x: seconds, y: { title: { display: true, text: "frames/s" }, beginAtZero: true },
       clients: { position: "right", title: { display: true, text: "clients" }, beginAtZero: true,
                  grid: { drawOnChartArea: false } } }, s.t.length);
  const ms = { title: { display: true, text: "ms" }, beginAtZero: true };
  chart("chart-latency", "echo latency of each second, from write", [
    { label: "p50", data: xy(s.t, s.p50) }, { label: "p99", data: xy(s.t, s.p99), borderDash: [6, 3] },
    { label: "max", data: xy(s.t, s.max) },
  ], { x: seconds, y: ms }, s.t.length);
  chart("chart-latency-due", "echo latency of each second, from due time", [
    { label: "p50", data: xy(s.t, s.p50_due) }, { label: "p99", data: xy(s.t, s.p99_due), borderDash: [6, 3] },
    { label: "max", data: xy(s.t, s.max_due) },
  ], { x: seconds, y: ms }, s.t.length);
  const spectrum = (points) => points.map(([x, y]) => ({ x: x, y: y }));
  const spectra = [
    { label: "from write", data: spectrum(data.spectrum.write) },
    { label: "from due", data: spectrum(data.spectrum.due), borderDash: [6, 3] },
  ];
  if (data.baseline) {
    spectra.push({ label: "base: from write", data: spectrum(data.baseline.spectrum.write), borderColor: "#999999" });
    spectra.push({ label: "base: from due", data: spectrum(data.baseline.spectrum.due), borderColor: "#999999",
                   borderDash: [6, 3] });
  }
  const percentiles = {
    x: { type: "logarithmic", min: 1, title: { display: true, text: "percentile" },
         ticks: { callback: (v) => {
           const nines = Math.log10(v);
           if (Math.abs(nines - Math.round(nines)) > 1e-6) return "";
           return nines === 0 ? "p0" : "p" + (100 - 100 / v).toFixed(Math.max(0, Math.round(nines) - 2));
         } } },
    y: ms };
  chart("chart-spectrum", "latency by percentile, whole run" + (data.baseline ? ", beside " + data.baseline.name : ""),
    spectra, percentiles, data.spectrum.write.length);

  // --- a scenario's steps ------------------------------------------------------
  if (data.steps) {
    const st = data.steps;
    section("steps of the scenario", "steps");
    const faultColumn = new Set(["time-outs", "check failures", "lost"]);
    page.append(table("table-steps", st.columns, st.rows.map((r) => el("tr", {}, r.map((v, i) =>
      el("td", { class: (i > 0 && i < 11 ? "n" : "") + (faultColumn.has(st.columns[i]) && Number(v) > 0 ? " fault" : "") },
         [v]))))));
    if (st.unasked.length) {
      page.append(table("table-unasked", ["records the server sent unasked", ""], st.unasked.map(([k, v]) =>
        el("tr", {}, [el("td", {}, [k]), el("td", {}, [v])]))));
    }
    const stepCharts = el("div", { class: "charts" });
    page.append(stepCharts);
    st.charts.forEach((c, i) => chart("chart-step-" + i, "step " + c.name + ": latency by percentile", [
      { label: "from write", data: spectrum(c.write) },
      { label: "from due", data: spectrum(c.due), borderDash: [6, 3] },
    ], percentiles, c.write.length || c.due.length, stepCharts));
  }

  // --- totals ----------------------------------------------------------------
  section("totals");
  const totals = el("div", { class: "totals", id: "totals" });
  page.append(totals);
  for (const g of data.totals) {
    const t = table("", ["", ""], g.items.map((i) =>
      el("tr", {}, [el("td", {}, [i.label]),
                    el("td", { class: "n" + (i.fault ? " fault" : ""), "data-total": g.name + ": " + i.label },
                       [i.value])])));
    t.removeAttribute("id");
    t.querySelector("thead").remove();
    t.prepend(el("caption", {}, [g.name]));
    totals.append(t);
  }

  // --- machines --------------------------------------------------------------
  if (data.machines) {
    section("machines");
    page.append(table("table-machines", data.machines.columns, data.machines.rows, (i) => i !== 2 && i !== 5));
  }

  // --- clients ---------------------------------------------------------------
  const cl = data.clients;
  section("clients (" + cl.rows.length + "), the worst first; a column's heading sorts by it");
  const numberOf = (v) => {
    const n = parseFloat(v);
    return isNaN(n) ? v : n;
  };
  const faultColumns = new Set(["problems", "faults", "lost", "duplicated", "reordered", "misrouted", "stale",
                                "corrupt", "closed by server"]);
  let order = { column: 1, down: true };
  const body = el("tbody");
  function sortRows() {
    const c = order.column;
    const rows = cl.rows.slice().sort((a, b) => {
      const x = numberOf(a[c]), y = numberOf(b[c]);
      let d = x < y ? -1 : x > y ? 1 : 0;
      if (d === 0 && c === 1) d = numberOf(a[14]) - numberOf(b[14]);  // equal problems: the slower first
      return order.down ? -d : d;
    });
    body.replaceChildren(...rows.map((r) => el("tr", {}, r.map((v, i) =>
      el("td", { class: (i > 0 ? "n" : "") + (faultColumns.has(cl.columns[i]) && numberOf(v) > 0 ? " fault" : "") },
         [v])))));
  }
  const head = el("tr", {}, cl.columns.map((name, i) => {
    const th = el("th", i > 0 ? { class: "n" } : {}, [name]);
    th.addEventListener("click", () => {
      order = { column: i, down: order.column === i ? !order.down : i > 0 };
      sortRows();
    });
    return th;
  }));
  sortRows();
  page.append(el("div", { class: "scroll" }, [el("table", { id: "table-clients", class: "sortable" },
                                                  [el("thead", {}, [head]), body])]));
  if (cl.misrouted.length) {
    section("misrouted echoes: whose records each client was sent");
    page.append(table("table-misrouted", ["client", "misrouted", "senders of the first"], cl.misrouted,
                      (i) => i === 1));
  }
  page.append(el("p", { class: "note" }, ["Charts drawn with Chart.js (MIT License; its notice is in this file)."]));
  document.body.setAttribute("data-ready", "yes");

  // --- a capacity search ----------------------------------------------------
  function drawSearch(x) {
    page.append(el("h1", {}, ["frameload search: " + x.target]));
    const ms = (us) => (us / 1000).toFixed(3) + " ms";
    const rows = [["clients", String(x.clients)], ["pattern", x.pattern], ["SLOs", x.slos.join("  ")],
                  ["highest rate that held", x.highest_held ? x.highest_held.rate.toFixed(1) + "/s" : "none"]];
    if (x.first_failed) rows.push(["first rate that failed", x.first_failed.rate.toFixed(1) + "/s"]);
    if (x.generator_limit) {
      rows.push(["stopped", "the generator could not keep up " +
                 (x.highest_held ? "beyond this" : "with the first step, so the search has no answer") +
                 " (its limit, not the server's)"]);
    }
    page.append(table("table-search", ["", ""], rows.map((r) => el("tr", {}, [el("th", {}, [r[0]]),
                                                                               el("td", {}, [r[1]])]))));
    section("p99 from due time against the rate asked for");
    const charts = el("div", { class: "charts" });
    page.append(charts);
    const canvas = el("canvas", { id: "chart-search", "data-points": String(x.steps.length) });
    charts.append(el("div", { class: "chart" }, [canvas]));
    const sorted = x.steps.slice().sort((a, b) => a.rate - b.rate);
    if (typeof Chart !== "undefined") {
      new Chart(canvas, {
        type: "line",
        data: { datasets: [{
          label: "p99 from due (ms)", data: sorted.map((st) => ({ x: st.rate, y: st.p99_due_us / 1000 })),
          borderColor: "#1f77b4", pointRadius: 5,
          pointBackgroundColor: sorted.map((st) => (!st.valid ? "#999999" : st.pass ? "#1a7f37" : "#c00000")),
        }] },
        options: { animation: false, responsive: true, maintainAspectRatio: false, parsing: false,
                   plugins: { title: { display: true, text: "each step: green held, red failed, grey invalid" } },
                   scales: { x: { type: "linear", title: { display: true, text: "records/s" } },
                             y: { beginAtZero: true, title: { display: true, text: "ms" } } } },
      });
      canvas.setAttribute("data-drawn", "yes");
    }
    section("steps");
    page.append(table("table-steps", ["step", "rate/s", "interval", "p50 due", "p99 due", "p99.9 due", "lost",
                                      "faults", ""],
      x.steps.map((st) => el("tr", {}, [
        el("td", { class: "n" }, [String(st.step)]), el("td", { class: "n" }, [st.rate.toFixed(1)]),
        el("td", { class: "n" }, [st.interval_ms + " ms"]), el("td", { class: "n" }, [ms(st.p50_due_us)]),
        el("td", { class: "n" }, [ms(st.p99_due_us)]), el("td", { class: "n" }, [ms(st.p999_due_us)]),
        el("td", { class: "n" + (st.lost > 0 ? " fault" : "") }, [String(st.lost)]),
        el("td", { class: "n" + (st.faults > 0 ? " fault" : "") }, [String(st.faults)]),
        el("td", { class: !st.valid ? "" : verdictClass(st.pass) },
           [!st.valid ? "INVALID: " + st.generator_note : st.pass ? "held" : "FAILED"])]))));
  }
})();
