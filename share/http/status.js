// The live status page: reads /status.json and redraws the writers as cards, the waiting jobs,
// the spool bar, the connections, the statistics and the latest burns, once a second while
// something runs and every two seconds otherwise. Without this script the page is the same
// tables, as the server wrote them. Every text from the server goes in as text, never as markup.
(function () {
    "use strict";

    var live = document.getElementById("live");
    if (!live || !window.fetch)
        return;
    var texts = live.dataset;

    function text(key, fallback) {
        var value = texts["t" + key];
        return value === undefined ? fallback : value;
    }

    function element(tag, className, content) {
        var node = document.createElement(tag);
        if (className)
            node.className = className;
        if (content !== undefined)
            node.textContent = content;
        return node;
    }

    var stateKeys = {
        "free": "Free", "reserved": "Reserved", "blanking": "Blanking", "creating image": "Image",
        "writing": "Writing", "fixating": "Fixating", "verifying": "Verifying", "reading": "Reading"
    };

    function stateText(state) {
        var key = stateKeys[state];
        return key ? text(key, state) : state;
    }

    function bar(percent, label) {
        var outer = element("div", "bar");
        var fill = element("div", "fill");
        var shown = Math.max(0, Math.min(100, percent));
        fill.style.width = shown + "%";
        outer.appendChild(fill);
        outer.setAttribute("role", "progressbar");
        outer.setAttribute("aria-valuemin", "0");
        outer.setAttribute("aria-valuemax", "100");
        outer.setAttribute("aria-valuenow", String(shown));
        outer.appendChild(element("span", "bar-label", label));
        return outer;
    }

    function clock(seconds) {
        function two(n) { return (n < 10 ? "0" : "") + n; }
        return two(Math.floor(seconds / 3600)) + ":" + two(Math.floor(seconds / 60) % 60) + ":" + two(seconds % 60);
    }

    function writerCard(w) {
        var card = element("div", "card writer state-" + w.state.replace(/ /g, "-"));
        card.dataset.writer = String(w.number);
        card.dataset.state = w.state;
        card.dataset.percent = String(w.percent);
        card.appendChild(element("h3", "", w.number + " " + w.name));
        card.appendChild(element("p", "media", w.media));
        var state = stateText(w.state);
        if (w.medium && w.state !== "free" && w.state !== "reserved")
            state += " " + w.medium;
        var line = element("p", "state", state);
        if (w.holder)
            line.appendChild(element("span", "holder", " " + text("By", "by") + " " + w.holder.host + "@" + w.holder.address
                + (w.holder.user ? " (" + w.holder.user + ")" : "")));
        card.appendChild(line);
        if (w.state === "free") {
            if (w.tray === "open")
                card.appendChild(element("p", "tray", text("TrayOpen", "tray open")));
        } else if (w.state === "reserved") {
            card.appendChild(element("p", "remaining", clock(w.reservedSeconds || 0)));
        } else {
            var label = w.percent + "%";
            if (w.mbTotal > 0)
                label += " \u00b7 " + w.mbWritten + " " + text("MbOf", "of") + " " + w.mbTotal + " MB";
            card.appendChild(bar(w.percent, label));
            if (w.state === "writing")
                card.appendChild(element("p", "fifo", text("Buffer", "drive buffer") + " " + w.fifo + "%"));
        }
        return card;
    }

    function replaceChildren(parent, children) {
        while (parent.firstChild)
            parent.removeChild(parent.firstChild);
        children.forEach(function (child) { parent.appendChild(child); });
    }

    // The rows of a table after its header row.
    function replaceRows(table, rows) {
        if (!table)
            return;
        var body = table.tBodies[0] || table;
        var keep = body.rows.length > 0 && body.rows[0].cells[0] && body.rows[0].cells[0].tagName === "TH" ? 1 : 0;
        while (body.rows.length > keep)
            body.deleteRow(keep);
        rows.forEach(function (cells) {
            var row = body.insertRow(-1);
            cells.forEach(function (content) {
                var cell = row.insertCell(-1);
                cell.textContent = content;
            });
        });
    }

    function mb(kb) { return Math.floor(kb / 1024); }

    // The feed keeps the history's yyyymmdd; the page writes it as its language does.
    function date(value) {
        var parts = /^([0-9]{4})([0-9]{2})([0-9]{2})$/.exec(value);
        if (!parts)
            return value;
        return text("Date", "yyyy-mm-dd").replace("yyyy", parts[1]).replace("mm", parts[2]).replace("dd", parts[3]);
    }

    function draw(status) {
        replaceChildren(document.getElementById("live-writers"), status.writers.map(writerCard));

        var waiting = document.getElementById("live-waiting");
        if (status.waiting.length === 0) {
            replaceChildren(waiting, [element("p", "none", text("NoJobs", "No jobs waiting"))]);
        } else {
            var list = element("ol", "jobs");
            status.waiting.forEach(function (job) {
                var item = element("li", "", text("Job", "job") + " " + job.job + ": " + text("Rank", "rank") + " " + job.rank
                    + " \u00b7 " + text("WritersLabel", "writers") + " " + job.writers.join(", "));
                item.dataset.job = String(job.job);
                list.appendChild(item);
            });
            replaceChildren(waiting, [list]);
        }

        var spool = document.getElementById("live-spool");
        if (status.spool) {
            var percent = status.spool.limitKB > 0 ? Math.round(status.spool.usedKB * 100 / status.spool.limitKB) : 0;
            replaceChildren(spool, [bar(percent, mb(status.spool.usedKB) + " " + text("MbOf", "of") + " " + mb(status.spool.limitKB) + " MB")]);
            replaceRows(document.getElementById("store-table"), [
                [status.spool.sessions + " " + text("SessionsLower", "sessions"),
                    status.spool.maxMBytesPerSession + " MB " + text("PerSession", "per session")],
                [mb(status.spool.usedKB) + " MB", mb(status.spool.limitKB) + " MB"]
            ]);
        } else {
            replaceChildren(spool, []);
        }

        replaceRows(document.getElementById("connects-table"), [
            [text("Connections", "Connections"), String(status.connections.open), String(status.connections.max)],
            [text("OpenSessions", "Open sessions"), status.spool ? String(status.spool.openSessions) : "?",
                status.spool ? String(status.spool.maxOpenSessions) : "?"]
        ]);
        var s = status.statistics;
        replaceRows(document.getElementById("statistics-table"), [
            [text("Sessions", "Sessions"), String(s.okSinceStart), String(s.okTotal)],
            [text("Gb", "GB written"), String(Math.floor(s.mbSinceStart / 1024)), String(Math.floor(s.mbTotal / 1024))]
        ]);
        var burns = status.burns.map(function (b) {
            return [String(b.number), date(b.date), b.time, b.user === null ? text("Anonymous", "anonymous") : b.user,
                b.sizeKB <= 1024 ? b.sizeKB + " KB" : Math.floor(b.sizeKB / 1024) + " MB", b.result];
        });
        var sessions = document.getElementById("sessions-table");
        // With project texts the server's table has more columns than the feed: keep it then.
        if (sessions && (!sessions.rows[0] || sessions.rows[0].cells.length <= 6)) {
            if (burns.length === 0) {
                replaceRows(sessions, [[text("NoBurns", "No burns yet")]]);
                var none = sessions.rows[sessions.rows.length - 1].cells[0];
                none.colSpan = 6;
            } else {
                replaceRows(sessions, burns);
            }
        }
    }

    function busy(status) {
        return status.waiting.length > 0 || status.writers.some(function (w) { return w.state !== "free"; });
    }

    function poll() {
        fetch(live.dataset.source || "/status.json", { cache: "no-store" })
            .then(function (response) {
                if (!response.ok)
                    throw new Error(response.status);
                return response.json();
            })
            .then(function (status) {
                draw(status);
                live.hidden = false;
                var table = document.getElementById("writers-table");
                if (table)
                    table.hidden = true;
                setTimeout(poll, busy(status) ? 1000 : 2000);
            })
            .catch(function () {
                // The feed may be turned off or the server restarting: the tables stay as they are.
                setTimeout(poll, 5000);
            });
    }

    poll();
})();
