(function () {
  "use strict";
  var table = document.getElementById("query-table");
  document.documentElement.classList.add("scripted");

  // ---- sorting and filtering the table of queries
  var headers = table.tHead.rows[0].cells;
  var body = table.tBodies[0];
  var rows = Array.prototype.slice.call(body.rows);
  rows.forEach(function (row, i) { row.dataset.place = i; });
  var sorted = {column: 0, ascending: true};

  function key(row, column, numeric) {
    var cell = row.cells[column];
    var value = cell.hasAttribute("data-sort") ? cell.getAttribute("data-sort")
                                               : cell.textContent;
    if (!numeric) { return value.toLocaleLowerCase(); }
    return value === "" ? null : Number(value);
  }

  function sortBy(column) {
    var ascending = sorted.column === column ? !sorted.ascending : true;
    var numeric = headers[column].getAttribute("data-type") === "number";
    var keyed = rows.map(function (row) {
      return {row: row, key: key(row, column, numeric), place: +row.dataset.place};
    });
    keyed.sort(function (a, b) {
      if (a.key === null || b.key === null) {  // undefined figures last either way
        if (a.key === b.key) { return a.place - b.place; }
        return a.key === null ? 1 : -1;
      }
      var order = numeric ? a.key - b.key : a.key.localeCompare(b.key);
      if (order === 0) { return a.place - b.place; }
      return ascending ? order : -order;
    });
    var fragment = document.createDocumentFragment();
    keyed.forEach(function (item) { fragment.appendChild(item.row); });
    body.appendChild(fragment);
    for (var i = 0; i < headers.length; i++) { headers[i].removeAttribute("aria-sort"); }
    headers[column].setAttribute("aria-sort", ascending ? "ascending" : "descending");
    sorted = {column: column, ascending: ascending};
  }

  Array.prototype.forEach.call(headers, function (th, column) {
    var button = document.createElement("button");
    button.type = "button";
    while (th.firstChild) { button.appendChild(th.firstChild); }
    th.appendChild(button);
    button.addEventListener("click", function () { sortBy(column); });
  });
  headers[0].setAttribute("aria-sort", "ascending");

  var filter = document.createElement("div");
  filter.className = "filter";
  filter.innerHTML = '<label for="query-filter">Filter by query text</label>' +
    '<input id="query-filter" type="search" autocomplete="off">' +
    '<span id="query-count" aria-live="polite"></span>';
  var scroller = table.parentNode;
  scroller.parentNode.insertBefore(filter, scroller);
  var input = document.getElementById("query-filter");
  var count = document.getElementById("query-count");
  function applyFilter() {
    var needle = input.value.trim().toLocaleLowerCase();
    var shown = 0;
    rows.forEach(function (row) {
      var hit = needle === "" ||
        row.cells[1].textContent.toLocaleLowerCase().indexOf(needle) !== -1;
      row.hidden = !hit;
      if (hit) { shown++; }
    });
    count.textContent = shown + " of " + rows.length + " queries shown";
  }
  input.addEventListener("input", applyFilter);
  applyFilter();

  // ---- score curves, drawn when their section first opens
  var NS = "http://www.w3.org/2000/svg";
  function el(name, attributes, parent) {
    var node = document.createElementNS(NS, name);
    for (var a in attributes) { node.setAttribute(a, attributes[a]); }
    if (parent) { parent.appendChild(node); }
    return node;
  }
  function label(parent, x, y, content, attributes) {
    var node = el("text", attributes || {}, parent);
    node.setAttribute("x", x);
    node.setAttribute("y", y);
    node.textContent = content;
    return node;
  }
  function niceStep(span, count, integer) {
    var raw = span / count;
    var power = Math.pow(10, Math.floor(Math.log10(raw)));
    var steps = integer ? [1, 2, 5, 10] : [1, 2, 2.5, 5, 10];
    for (var i = 0; i < steps.length; i++) {
      if (steps[i] * power >= raw) { return steps[i] * power; }
    }
    return 10 * power;
  }
  function ticks(lo, hi, count) {
    var step = niceStep(hi - lo, count);
    var out = [];
    for (var v = Math.ceil(lo / step) * step; v <= hi + step * 1e-9; v += step) {
      out.push(Math.abs(v) < step * 1e-9 ? 0 : v);
    }
    return {values: out, step: step};
  }
  function tickText(value, step) {
    var decimals = Math.max(0, -Math.floor(Math.log10(step) + 1e-9));
    if (step * Math.pow(10, decimals) % 1 !== 0) { decimals++; }
    return value.toFixed(Math.min(decimals, 20));
  }

  function draw(section) {
    var figure = section.querySelector("figure.curve");
    if (!figure || figure.dataset.drawn) { return; }
    figure.dataset.drawn = "1";
    var scores = Array.prototype.map.call(
      section.querySelectorAll("ol.sorted-head li"),
      function (li) { return Number(li.textContent); });
    var k = Number(figure.dataset.k);
    var flat = figure.dataset.chains.split(" ").filter(Boolean).map(Number);
    var n = scores.length;
    // drawn at the width it is shown at, so that its text keeps its size
    var plot = figure.querySelector(".plot");
    var W = Math.round(Math.max(300, Math.min(720, plot.clientWidth || 720)));
    var H = Math.round(Math.max(260, W * 0.53)), left = 70, right = 12, bottom = 52;
    var xmin = 0.5, xmax = Math.max(n + 0.5, k + 1);  // the boundary inside, when k >= n
    var lo = Math.min.apply(null, scores), hi = Math.max.apply(null, scores);
    var pad = hi > lo ? (hi - lo) * 0.05 : (Math.abs(hi) || 1) * 0.05;
    var ymin = lo - pad, ymax = hi + pad;
    var chainSpans = [];
    for (var c = 0; c + 1 < flat.length; c += 2) {
      if (flat[c + 1] - flat[c] > 1) { chainSpans.push([flat[c], flat[c + 1]]); }
    }
    function f(v) { return v.toFixed(1); }

    var svg = el("svg", {viewBox: "0 0 " + W + " " + H, role: "img",
                         "aria-label": "Sorted scores by rank, with tie chains and the " +
                                       "boundary at k=" + k});
    // in the document from the start, so that the legend's text can be measured
    plot.insertBefore(svg, plot.firstChild);

    // the legend first, in as many lines as the width needs; the plot below it
    var legend = el("g", {"class": "legend", "font-size": "13", fill: "#1b1b1b"}, svg);
    var items = [["score", "line"], ["boundary at k=" + k, "boundary"]];
    if (chainSpans.length) { items.splice(1, 0, ["tie chain", "chain"]); }
    var lx = left, ly = 6;
    items.forEach(function (item) {
      var g = el("g", {}, legend);
      if (item[1] === "line") {
        el("line", {x1: 0, x2: 22, y1: 9, y2: 9, stroke: "#1f5fa8", "stroke-width": "1.5"}, g);
        el("circle", {cx: 11, cy: 9, r: "3.5", fill: "#1f5fa8"}, g);
      } else if (item[1] === "chain") {
        el("rect", {x: 0, y: 2, width: 22, height: 14, fill: "#ff7f0e", "fill-opacity": "0.25",
                    stroke: "#b35900"}, g);
      } else {
        el("line", {x1: 0, x2: 22, y1: 9, y2: 9, stroke: "#c5221f", "stroke-width": "2",
                    "stroke-dasharray": "7 4"}, g);
      }
      var width = 28 + label(g, 28, 13, item[0]).getComputedTextLength();
      if (lx > left && lx + width > W - right) { lx = left; ly += 20; }
      g.setAttribute("transform", "translate(" + f(lx) + " " + ly + ")");
      lx += width + 14;
    });
    var top = ly + 30;
    function X(r) { return left + (r - xmin) / (xmax - xmin) * (W - left - right); }
    function Y(s) { return top + (ymax - s) / (ymax - ymin) * (H - top - bottom); }

    el("rect", {x: left, y: top, width: W - left - right, height: H - top - bottom,
                fill: "#fff", stroke: "#595959"}, svg);
    var chains = el("g", {"class": "chains"}, svg);
    chainSpans.forEach(function (span) {
      el("rect", {"class": "chain", x: f(X(span[0] + 0.5)), y: top,
                  width: f(X(span[1] + 0.5) - X(span[0] + 0.5)), height: H - top - bottom,
                  fill: "#ff7f0e", "fill-opacity": "0.25", stroke: "#b35900",
                  "stroke-width": "1"}, chains);
    });
    var axes = el("g", {"class": "axes", "font-size": "13", fill: "#333"}, svg);
    var yt = ticks(ymin, ymax, Math.max(3, Math.floor((H - top - bottom) / 50)));
    yt.values.forEach(function (v) {
      var y = f(Y(v));
      el("line", {x1: left - 5, x2: left, y1: y, y2: y, stroke: "#595959"}, axes);
      el("line", {x1: left, x2: W - right, y1: y, y2: y, stroke: "#e6e6e6"}, axes);
      label(axes, left - 8, Number(y) + 4, tickText(v, yt.step), {"text-anchor": "end"});
    });
    var xstep = Math.max(1, niceStep(xmax - xmin, Math.max(3, Math.floor((W - left - right) / 55)),
                                     true));
    for (var r = xstep === 1 ? 1 : xstep; r <= xmax; r += xstep) {
      var x = f(X(r));
      el("line", {x1: x, x2: x, y1: H - bottom, y2: H - bottom + 5, stroke: "#595959"}, axes);
      label(axes, x, H - bottom + 19, String(r), {"text-anchor": "middle"});
    }
    label(axes, (left + W - right) / 2, H - 10, "rank", {"text-anchor": "middle"});
    label(axes, 0, 0, "cosine score (exact, term at a time)",
          {"text-anchor": "middle",
           transform: "translate(16 " + (top + (H - top - bottom) / 2) + ") rotate(-90)"});

    var bx = f(X(k + 0.5));
    el("line", {"class": "boundary", x1: bx, x2: bx, y1: top, y2: H - bottom,
                stroke: "#c5221f", "stroke-width": "2", "stroke-dasharray": "7 4"}, svg);
    el("polyline", {"class": "line", fill: "none", stroke: "#1f5fa8", "stroke-width": "1.5",
                    points: scores.map(function (s, i) {
                      return f(X(i + 1)) + "," + f(Y(s));
                    }).join(" ")}, svg);
    var points = el("g", {"class": "points", fill: "#1f5fa8"}, svg);
    scores.forEach(function (s, i) {
      var dot = el("circle", {"class": "point", cx: f(X(i + 1)), cy: f(Y(s)), r: "3.5"},
                   points);
      el("title", {}, dot).textContent = "rank " + (i + 1) + ": " + String(s);
    });
  }

  document.addEventListener("toggle", function (event) {
    var section = event.target;
    if (section.classList && section.classList.contains("query") && section.open) {
      draw(section);
    }
  }, true);

  // A link to a query's section opens it.
  function openTarget() {
    var id = decodeURIComponent(location.hash.slice(1));
    var target = id && document.getElementById(id);
    if (!target) { return; }
    var section = target.closest("details.query");
    if (section && !section.open) {
      section.open = true;
      draw(section);
      target.scrollIntoView();
    }
  }
  window.addEventListener("hashchange", openTarget);
  openTarget();
})();
