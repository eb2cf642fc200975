(function () {
  "use strict";
  // Table data arrive as JSON in the two application/json script elements and
  // reach the page only through textContent: whatever a log line holds is text.
  function readData(id) {
    var el = document.getElementById(id);
    return el ? JSON.parse(el.textContent) : null;
  }
  function grouped(n) {  // 1234567 -> "1,234,567"
    return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ",");
  }
  function shown(cell) {
    if (Array.isArray(cell)) return String(cell[0]);
    if (typeof cell === "number") return grouped(cell);
    return String(cell);
  }
  function sortKey(cell) {
    return Array.isArray(cell) ? cell[1] : cell;
  }
  function compare(a, b) {
    return a < b ? -1 : a > b ? 1 : 0;
  }
  // Rows put in the page at first; the rest when asked ("Show all"), so that a
  // long table does not hold up the page (sorting and filtering use every row).
  var FIRST_ROWS = 100;
  var MONO = { "Address": 1, "Path": 1, "Last agent": 1, "Addresses asking more than twice": 1 };

  function Table(name, data) {
    this.name = name;
    this.data = data;
    this.table = document.getElementById(name + "-table");
    this.counter = document.getElementById(name + "-shown");
    this.order = data.rows.map(function (_, i) { return i; });
    this.column = -1;
    this.direction = 0;
    this.filter = "";
    this.limit = FIRST_ROWS;
    this.more = document.getElementById(name + "-more");
    var self = this;
    if (this.more) {
      this.more.addEventListener("click", function () { self.limit = Infinity; self.draw(); });
    }
    // The text of each cell, and the lower-case text of each row for the filter.
    this.texts = data.rows.map(function (row) { return row.map(shown); });
    this.haystack = this.texts.map(function (texts) {
      return texts.join("\u0000").toLowerCase();
    });
    this.head();
    this.draw();
  }
  Table.prototype.head = function () {
    var self = this;
    var tr = this.table.tHead.rows[0];
    this.data.columns.forEach(function (col, i) {
      var th = document.createElement("th");
      th.scope = "col";
      if (col.type === "num") th.className = "num";
      var button = document.createElement("button");
      button.type = "button";
      button.textContent = col.title;
      button.title = "Sort by " + col.title;
      button.addEventListener("click", function () { self.sortBy(i); });
      th.appendChild(button);
      tr.appendChild(th);
    });
  };
  Table.prototype.sortBy = function (i) {
    var col = this.data.columns[i];
    if (this.column === i) {
      this.direction = -this.direction;
    } else {
      this.column = i;
      // Numbers largest first, texts from A.
      this.direction = col.type === "num" && i !== 0 ? -1 : 1;
    }
    var rows = this.data.rows, dir = this.direction;
    this.order.sort(function (a, b) {
      return dir * compare(sortKey(rows[a][i]), sortKey(rows[b][i])) || a - b;
    });
    var ths = this.table.tHead.rows[0].cells;
    for (var k = 0; k < ths.length; k++) {
      if (k === i) ths[k].setAttribute("aria-sort", dir > 0 ? "ascending" : "descending");
      else ths[k].removeAttribute("aria-sort");
    }
    this.draw();
  };
  Table.prototype.setFilter = function (text) {
    this.filter = text.toLowerCase();
    this.draw();
  };
  Table.prototype.draw = function () {
    var data = this.data, texts = this.texts, haystack = this.haystack, needle = this.filter;
    var classes = data.columns.map(function (col) {
      return col.type === "num" ? "num" : (MONO[col.title] ? "mono" : "");
    });
    var body = document.createElement("tbody");
    var count = 0, drawn = 0, limit = this.limit;
    this.order.forEach(function (r) {
      if (needle && haystack[r].indexOf(needle) < 0) return;
      count++;
      if (drawn >= limit) return;
      drawn++;
      var tr = document.createElement("tr");
      texts[r].forEach(function (text, i) {
        var td = document.createElement("td");
        if (classes[i]) td.className = classes[i];
        td.textContent = text;
        if (text.length > 40) td.title = text;
        tr.appendChild(td);
      });
      body.appendChild(tr);
    });
    this.table.replaceChild(body, this.table.tBodies[0]);
    var total = data.total;
    var what = grouped(count) + " of " + grouped(data.rows.length) + " rows match";
    if (total > data.rows.length) {
      what += " (the page holds the first " + grouped(data.rows.length) + " of " +
        grouped(total) + ")";
    }
    if (drawn < count) what += "; the first " + grouped(drawn) + " are shown";
    this.counter.textContent = what;
    if (this.more) {
      this.more.hidden = drawn >= count;
      this.more.textContent = "Show all " + grouped(count) + " rows";
    }
  };

  var tables = {};
  [["addresses", "data-addresses"], ["paths", "data-paths"]].forEach(function (pair) {
    var data = readData(pair[1]);
    if (data && document.getElementById(pair[0] + "-table")) tables[pair[0]] = new Table(pair[0], data);
  });
  Array.prototype.forEach.call(document.querySelectorAll("input.filter"), function (input) {
    input.addEventListener("input", function () {
      var t = tables[input.getAttribute("data-table")];
      if (t) t.setFilter(input.value);
    });
  });
  window.accesslogReportReadyAt = performance.now();
  window.accesslogReportReady = true;
})();
