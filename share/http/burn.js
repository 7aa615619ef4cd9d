// The burn page: speaks the command protocol over the WebSocket on /protocol, as the
// command-line client speaks it over TCP: sign in, upload the chosen tree (or tracks, or an
// image), set the options, burn and follow the job's lines to its end. Every text from the
// server or from a file name goes in as text, never as markup.
(function () {
    "use strict";

    var root = document.getElementById("burn");
    if (!root || !window.WebSocket || !window.BurnLines)
        return;
    var L = window.BurnLines;
    var texts = root.dataset;
    function t(key, fallback) {
        var value = texts["t" + key];
        return value === undefined ? fallback : value;
    }
    function $(id) { return document.getElementById(id); }
    function element(tag, className, content) {
        var node = document.createElement(tag);
        if (className)
            node.className = className;
        if (content !== undefined)
            node.textContent = content;
        return node;
    }
    function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }

    // ---------------------------------------------------------------- the connection

    // Frames from the server are parts of one byte stream: lines are cut from the bytes, and
    // after a "701 sector" line the next 2048 bytes are a sector of an image.
    function Connection(url) {
        var self = this;
        this.pending = []; // replies owed, oldest first: { lines, onLine, resolve }
        this.chunks = [];
        this.buffered = 0;
        this.rawWanted = 0;
        this.onSector = null;
        this.onClose = null;
        this.closed = false;
        this.features = [];
        this.ws = new WebSocket(url);
        this.ws.binaryType = "arraybuffer";
        this.opening = new Promise(function (resolve) {
            self.pending.push({ lines: [], onLine: null, resolve: resolve });
        });
        this.ws.onmessage = function (m) {
            var bytes = typeof m.data === "string" ? new TextEncoder().encode(m.data) : new Uint8Array(m.data);
            self.chunks.push(bytes);
            self.buffered += bytes.length;
            self.drain();
        };
        this.ws.onclose = function () {
            self.closed = true;
            var owed = self.pending;
            self.pending = [];
            owed.forEach(function (p) { p.resolve({ ok: false, text: "", lines: p.lines, closed: true }); });
            if (self.onClose)
                self.onClose();
        };
    }
    Connection.prototype.take = function (count) {
        var out = new Uint8Array(count);
        var at = 0;
        while (at < count) {
            var head = this.chunks[0];
            var n = Math.min(head.length, count - at);
            out.set(head.subarray(0, n), at);
            at += n;
            if (n === head.length)
                this.chunks.shift();
            else
                this.chunks[0] = head.subarray(n);
        }
        this.buffered -= count;
        return out;
    };
    Connection.prototype.findNewline = function () {
        var offset = 0;
        for (var i = 0; i < this.chunks.length; i++) {
            var at = this.chunks[i].indexOf(10);
            if (at >= 0)
                return offset + at;
            offset += this.chunks[i].length;
        }
        return -1;
    };
    var strict = new TextDecoder("utf-8", { fatal: true });
    var latin = new TextDecoder("windows-1252");
    Connection.prototype.drain = function () {
        for (;;) {
            if (this.rawWanted > 0) {
                if (this.buffered < this.rawWanted)
                    return;
                var sector = this.take(this.rawWanted);
                this.rawWanted = 0;
                if (this.onSector)
                    this.onSector(sector);
                continue;
            }
            var end = this.findNewline();
            if (end < 0)
                return;
            var bytes = this.take(end + 1).subarray(0, end);
            if (bytes.length && bytes[bytes.length - 1] === 13)
                bytes = bytes.subarray(0, bytes.length - 1);
            var line;
            // Names come in the character set of the server's image tool, not always UTF-8.
            try {
                line = strict.decode(bytes);
            } catch (e) {
                line = latin.decode(bytes);
            }
            if (/^701 sector /.test(line))
                this.rawWanted = 2048;
            this.line(line, bytes);
        }
    };
    Connection.prototype.line = function (line, bytes) {
        var head = this.pending[0];
        if (!head)
            return;
        if (line.lastIndexOf("OK ", 0) === 0 || line.lastIndexOf("ERR ", 0) === 0 || line === "OK" || line === "ERR") {
            this.pending.shift();
            var ok = line.charAt(0) === "O";
            head.resolve({ ok: ok, text: line.substring(ok ? 3 : 4), lines: head.lines });
            return;
        }
        if (!/^701 /.test(line))
            head.lines.push(line);
        if (head.onLine)
            head.onLine(line, bytes);
    };
    Connection.prototype.sendLine = function (line) {
        if (!this.closed)
            this.ws.send(line + "\n");
    };
    // A command and its reply (a promise); onLine sees every line before the final one.
    Connection.prototype.command = function (command, args, onLine) {
        var self = this;
        var line = L.buildCommand(command, args);
        return new Promise(function (resolve) {
            if (self.closed) {
                resolve({ ok: false, text: "", lines: [], closed: true });
                return;
            }
            self.pending.push({ lines: [], onLine: onLine || null, resolve: resolve });
            self.sendLine(line);
        });
    };
    // Bytes the last command announced, in frames well below the server's frame limit; waits
    // while much is still unsent, so memory stays small for a file of any size.
    var frameBytes = 1000 * 1000;
    Connection.prototype.sendBytes = function (bytes) {
        for (var at = 0; at < bytes.length && !this.closed; at += frameBytes)
            this.ws.send(bytes.subarray(at, Math.min(bytes.length, at + frameBytes)));
    };
    Connection.prototype.unsent = function () { return this.ws.bufferedAmount; };
    // A turn of the event loop without the clamped delay of nested timers.
    var turn = (function () {
        var channel = new MessageChannel();
        var waiting = [];
        channel.port1.onmessage = function () { var next = waiting.shift(); if (next) next(); };
        return function () { return new Promise(function (resolve) { waiting.push(resolve); channel.port2.postMessage(0); }); };
    })();
    Connection.prototype.whenDrained = async function (limit) {
        var started = Date.now();
        while (!this.closed && this.ws.bufferedAmount > limit) {
            // Short waits at first, then timers: a server that stopped reading costs no CPU.
            if (Date.now() - started < 200)
                await turn();
            else
                await new Promise(function (resolve) { setTimeout(resolve, 10); });
        }
    };
    Connection.prototype.close = function () {
        this.closed = true;
        try { this.ws.close(); } catch (e) { /* already closing */ }
    };

    function protocolURL() {
        return (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/protocol";
    }

    // ---------------------------------------------------------------- page state

    var state = {
        conn: null,
        user: "",
        mode: "data",
        entries: [], // { path, file, size, isDirectory, refused }
        tracks: [], // { file, type, seconds }
        image: null,
        writers: [], // { number, listing }
        capacities: [], // { writer, text, freeBytes }
        maxCopies: 1,
        verify: false,
        job: 0,
        busy: false,
        cancelRequested: false,
        stage: "none",
        writerText: "the writer"
    };

    function show(id, visible) { $(id).hidden = !visible; }
    function say(id, text, problem) {
        var node = $(id);
        node.textContent = text;
        node.classList.toggle("problem", !!problem);
    }

    function humanSize(bytes) {
        if (bytes < 1024)
            return bytes + " B";
        var units = ["KB", "MB", "GB", "TB"];
        var value = bytes / 1024;
        var unit = 0;
        while (value >= 1024 && unit < units.length - 1) {
            value /= 1024;
            unit++;
        }
        return (value < 10 ? value.toFixed(1) : Math.round(value)) + " " + units[unit];
    }
    function clockText(seconds) {
        seconds = Math.max(0, Math.round(seconds));
        var m = Math.floor(seconds / 60);
        var s = seconds % 60;
        return m + ":" + (s < 10 ? "0" : "") + s;
    }

    // ---------------------------------------------------------------- sign in

    async function connect() {
        if (state.conn && !state.conn.closed)
            state.conn.close();
        say("signin-state", t("Connecting", "Connecting to the server ..."));
        var conn = new Connection(protocolURL());
        state.conn = conn;
        var opening = await conn.opening;
        if (!opening.ok) {
            say("signin-state", opening.closed ? t("NoConnection", "The server cannot be reached.") : opening.text, true);
            return null;
        }
        conn.features = opening.lines.filter(function (l) { return l.lastIndexOf("HINT ", 0) === 0; }).map(function (l) { return l.substring(5); });
        await conn.command("setProtocol", ["6"]);
        // Named so, the server names the writer it reserved in its insert-disc message.
        await conn.command("client", ["Plinth", "2.8.1-page"]);
        conn.onClose = function () {
            if (state.busy)
                finish(false, t("Closed", "The connection to the server ended."), t("AdviceRetry", ""));
        };
        return conn;
    }
    function feature(name) {
        var conn = state.conn;
        for (var i = 0; conn && i < conn.features.length; i++) {
            var f = conn.features[i];
            if (f === name || f.lastIndexOf(name + " ", 0) === 0 || f.lastIndexOf(name + "=", 0) === 0)
                return f.length > name.length ? f.substring(name.length + 1) : "";
        }
        return null;
    }

    async function signIn(anonymous) {
        var account = $("account").value.trim();
        var password = $("password").value;
        $("password").value = "";
        var conn = await connect();
        if (!conn)
            return;
        if (!anonymous) {
            if (!account) {
                say("signin-state", t("UnknownUser", "Give an account."), true);
                return;
            }
            var reply = await conn.command("login", [account, password || "-"]);
            if (!reply.ok) {
                var text = reply.text === "Invalid password." ? t("WrongPassword", "The password is wrong.")
                    : reply.text === "Unknown user." ? t("UnknownUser", "The server has no account of that name.")
                    : reply.text;
                say("signin-state", text, true);
                conn.close();
                return;
            }
        } else if (feature("anonymousUse") === null) {
            say("signin-state", t("NoAnonymous", "This server does not allow anonymous use."), true);
            conn.close();
            return;
        }
        state.user = anonymous ? "" : account;
        $("signin").hidden = true;
        say("signin-state", anonymous ? t("Anonymous", "Going on anonymously") : t("SignedIn", "Signed in as") + " " + account);
        await readServer();
        show("choose-section", true);
        show("options-section", true);
        $("pick-files").focus();
    }

    // The writers, the copy limit, verification, and each writer's room (the pre-flight check
    // of a one-byte session): what the chosen files are measured against.
    async function readServer() {
        var conn = state.conn;
        var listing = await conn.command("listWriters", []);
        state.writers = listing.lines.filter(function (l) { return /^HINT [0-9]+ /.test(l); }).map(function (l) {
            var text = l.substring(5);
            return { number: parseInt(text, 10), listing: text };
        });
        var select = $("writer");
        clear(select);
        var any = element("option", "", t("AnyWriter", "any writer"));
        any.value = "";
        select.appendChild(any);
        state.writers.forEach(function (w) {
            var option = element("option", "", w.listing);
            option.value = w.listing;
            select.appendChild(option);
        });
        state.maxCopies = parseInt(feature("maxCopies") || "1", 10) || 1;
        $("copies").max = String(state.maxCopies);
        state.verify = feature("verify") !== null;
        $("verify").disabled = !state.verify;
        var media = feature("media");
        Array.prototype.forEach.call($("medium").options, function (o) {
            var offered = media && (media.split(", ").indexOf(o.value) >= 0 || media.split(", ").indexOf(o.value.replace(/ /g, "_")) >= 0);
            o.disabled = (o.value.indexOf("DVD") === 0 || o.value.indexOf("BD") === 0) && !offered;
        });
        state.capacities = [];
        var probe = await conn.command("newSession", []);
        if (probe.ok) {
            var one = new Uint8Array([10]);
            var stored = conn.command("putFile", ["probe", "1", "0644", "0"]);
            conn.sendBytes(one);
            await stored;
            var check = await conn.command("checkBurn", []);
            check.lines.forEach(function (l) {
                var m = /^INFO checkBurn writer ([0-9]+) [^:]*: ([^,]+), ([0-9]+) MB free/.exec(l);
                if (m)
                    state.capacities.push({ writer: parseInt(m[1], 10), medium: m[2], freeBytes: parseInt(m[3], 10) * 1048576 });
            });
            await forgetUpload(conn);
        }
        drawChoice();
    }

    // ---------------------------------------------------------------- choosing

    function modeOf() {
        var checked = document.querySelector("input[name=mode]:checked");
        return checked ? checked.value : "data";
    }
    function extension(name) {
        var dot = name.lastIndexOf(".");
        return dot < 0 ? "" : name.substring(dot + 1).toLowerCase();
    }

    function addFiles(list) {
        // list: [{ path, file }]; directories are implied by the paths.
        var mode = modeOf();
        state.uploaded = false;
        list.forEach(function (item) {
            if (mode === "audio") {
                var type = extension(item.file.name);
                if (type === "wav" || type === "mp3" || type === "ogg") {
                    var track = { file: item.file, type: type, seconds: null };
                    state.tracks.push(track);
                    measureTrack(track);
                }
            } else if (mode === "image") {
                if (extension(item.file.name) === "iso")
                    state.image = item.file;
            } else {
                state.entries = state.entries.filter(function (e) { return e.path !== item.path; });
                state.entries.push({ path: item.path, file: item.file, size: item.file.size, isDirectory: false, refused: L.refusedName(item.path) });
            }
        });
        drawChoice();
    }

    // A track's playing time: from a WAV header at once, from the browser's decoder otherwise.
    function measureTrack(track) {
        if (track.type === "wav") {
            track.file.slice(0, 4096).arrayBuffer().then(function (buffer) {
                var view = new DataView(buffer);
                var rate = 0;
                for (var at = 12; at + 8 <= buffer.byteLength;) {
                    var id = String.fromCharCode(view.getUint8(at), view.getUint8(at + 1), view.getUint8(at + 2), view.getUint8(at + 3));
                    var size = view.getUint32(at + 4, true);
                    if (id === "fmt ")
                        rate = view.getUint32(at + 16, true);
                    if (id === "data" && rate > 0) {
                        track.seconds = Math.min(size, track.file.size - at - 8) / rate;
                        break;
                    }
                    at += 8 + size + (size & 1);
                }
                drawChoice();
            });
            return;
        }
        var audio = document.createElement("audio");
        var url = URL.createObjectURL(track.file);
        audio.preload = "metadata";
        audio.onloadedmetadata = function () {
            track.seconds = isFinite(audio.duration) ? audio.duration : null;
            URL.revokeObjectURL(url);
            drawChoice();
        };
        audio.onerror = function () { URL.revokeObjectURL(url); };
        audio.src = url;
    }

    function directoriesOf(entries) {
        var dirs = {};
        entries.forEach(function (e) {
            var parts = e.path.split("/");
            for (var i = 1; i < parts.length; i++)
                dirs[parts.slice(0, i).join("/")] = true;
        });
        return Object.keys(dirs).sort();
    }

    function chosenBytes() {
        if (state.mode === "audio")
            return state.tracks.reduce(function (n, tr) { return n + tr.file.size; }, 0);
        if (state.mode === "image")
            return state.image ? state.image.size : 0;
        return state.entries.reduce(function (n, e) { return n + e.size; }, 0);
    }

    function drawChoice() {
        state.mode = modeOf();
        var tree = $("tree");
        var tracks = $("tracks");
        clear(tree);
        clear(tracks);
        tree.hidden = state.mode === "audio";
        tracks.hidden = state.mode !== "audio";
        Array.prototype.forEach.call(document.querySelectorAll(".data-only"), function (n) { n.hidden = state.mode !== "data"; });
        Array.prototype.forEach.call(document.querySelectorAll(".audio-only"), function (n) { n.hidden = state.mode !== "audio"; });
        $("pick-folder-label").hidden = state.mode !== "data";
        var refused = [];
        if (state.mode === "data") {
            var rows = directoriesOf(state.entries).map(function (d) { return { path: d, isDirectory: true }; }).concat(state.entries);
            rows.sort(function (a, b) { return a.path < b.path ? -1 : a.path > b.path ? 1 : 0; });
            rows.forEach(function (row) {
                var depth = row.path.split("/").length - 1;
                var item = element("li", row.isDirectory ? "dir" : "file");
                item.style.paddingLeft = (depth * 1.2) + "rem";
                item.appendChild(element("span", "name", row.path.substring(row.path.lastIndexOf("/") + 1) + (row.isDirectory ? "/" : "")));
                if (!row.isDirectory)
                    item.appendChild(element("span", "size", humanSize(row.size)));
                if (row.refused) {
                    item.classList.add("refused");
                    item.appendChild(element("span", "reason", t("Refused", "refused") + ": " + row.refused));
                    refused.push(row.path);
                }
                item.dataset.path = row.path;
                tree.appendChild(item);
            });
        } else if (state.mode === "image" && state.image) {
            var img = element("li", "file");
            img.appendChild(element("span", "name", state.image.name));
            img.appendChild(element("span", "size", humanSize(state.image.size)));
            tree.appendChild(img);
        }
        state.tracks.forEach(function (track, index) {
            var item = element("li", "track");
            item.appendChild(element("span", "name", track.file.name));
            item.appendChild(element("span", "size", track.seconds === null ? "?" : clockText(track.seconds)));
            [["Up", "up", -1], ["Down", "down", 1]].forEach(function (b) {
                var button = element("button", "small-button", t(b[0], b[1]));
                button.type = "button";
                button.setAttribute("aria-label", t(b[0], b[1]) + ": " + track.file.name);
                button.disabled = index + b[2] < 0 || index + b[2] >= state.tracks.length;
                button.onclick = function () {
                    var other = state.tracks[index + b[2]];
                    state.tracks[index + b[2]] = track;
                    state.tracks[index] = other;
                    drawChoice();
                };
                item.appendChild(button);
            });
            var remove = element("button", "small-button", t("Remove", "remove"));
            remove.type = "button";
            remove.setAttribute("aria-label", t("Remove", "remove") + ": " + track.file.name);
            remove.onclick = function () { state.tracks.splice(index, 1); drawChoice(); };
            item.appendChild(remove);
            tracks.appendChild(item);
        });
        var problem = $("refused");
        problem.hidden = refused.length === 0;
        problem.textContent = refused.length ? t("RefusedNames", "Some names cannot go on the disc.") + " " + refused.join(", ") : "";
        var bytes = chosenBytes();
        var count = state.mode === "audio" ? state.tracks.length : state.mode === "image" ? (state.image ? 1 : 0) : state.entries.length;
        $("total").textContent = count === 0 ? t("Nothing", "Nothing chosen yet.") : t("Total", "Total") + ": " + count + " " + t("Files", "files") + ", " + humanSize(bytes);
        var capacity = $("capacity");
        clear(capacity);
        state.capacities.forEach(function (c) {
            var fits = bytes <= c.freeBytes;
            var item = element("li", fits ? "fits" : "too-big", "writer " + c.writer + " (" + c.medium + "): " + humanSize(bytes) + " " + t("Of", "of") + " "
                + humanSize(c.freeBytes) + " " + t("Free", "free") + " \u2014 " + (fits ? t("Fits", "fits") : t("TooBig", "too big")));
            item.dataset.writer = String(c.writer);
            capacity.appendChild(item);
        });
        $("burn-button").disabled = count === 0 || refused.length > 0 || state.busy;
        $("image-button").disabled = $("burn-button").disabled;
    }

    // Everything under a dropped folder, by the entries API of drag and drop.
    function readEntry(entry, prefix, out) {
        return new Promise(function (resolve) {
            if (entry.isFile) {
                entry.file(function (file) { out.push({ path: prefix + entry.name, file: file }); resolve(); }, function () { resolve(); });
                return;
            }
            var reader = entry.createReader();
            var all = [];
            (function more() {
                reader.readEntries(function (batch) {
                    if (batch.length === 0) {
                        Promise.all(all.map(function (child) { return readEntry(child, prefix + entry.name + "/", out); })).then(resolve);
                        return;
                    }
                    all = all.concat(Array.prototype.slice.call(batch));
                    more();
                }, function () { resolve(); });
            })();
        });
    }

    // ---------------------------------------------------------------- the job

    var progress = { total: 0, sent: 0, started: 0, fileName: "", fileSize: 0, fileSent: 0 };

    function setBar(id, percent, label) {
        var bar = $(id);
        var shown = Math.max(0, Math.min(100, percent));
        bar.querySelector(".fill").style.width = shown + "%";
        bar.setAttribute("aria-valuenow", String(Math.round(shown)));
        var span = bar.querySelector(".bar-label");
        if (span && label !== undefined)
            span.textContent = label;
    }
    function drawUpload() {
        var elapsed = (Date.now() - progress.started) / 1000;
        var rate = elapsed > 0 ? progress.sent / elapsed : 0;
        var left = rate > 0 ? (progress.total - progress.sent) / rate : 0;
        $("upload-overall-text").textContent = t("Uploading", "Uploading") + " " + humanSize(progress.sent) + " " + t("Of", "of") + " " + humanSize(progress.total)
            + " \u00b7 " + humanSize(rate) + "/s \u00b7 " + clockText(left) + " " + t("Left", "left");
        setBar("upload-overall", progress.total > 0 ? progress.sent * 100 / progress.total : 100);
        $("upload-file-text").textContent = progress.fileName + " \u00b7 " + humanSize(progress.fileSent) + " " + t("Of", "of") + " " + humanSize(progress.fileSize);
        setBar("upload-file", progress.fileSize > 0 ? progress.fileSent * 100 / progress.fileSize : 100);
        $("upload-box").dataset.sent = String(progress.sent);
    }

    function setStage(stage, text) {
        state.stage = stage;
        var node = $("job-state");
        node.dataset.stage = stage;
        node.textContent = (state.job ? t("Job", "Job") + " " + state.job + ": " : "") + text;
        $("job-bar").hidden = !(stage === "writing" || stage === "verifying" || stage === "image" || stage === "fixating");
    }

    var pieceBytes = 8 * 1024 * 1024;
    var readBytes = 4 * 1024 * 1024;
    // Bytes handed to the socket and not yet sent, at most: enough to keep it busy while the
    // next part of the file is read.
    var unsentBytes = 16 * 1024 * 1024;
    // Pieces of a large file sent before the reply of the first of them is read.
    var piecesAhead = 4;

    // Sends length bytes of file from offset after a command that announced them; counts them
    // into the progress as the socket takes them, and into the digest when one is kept.
    async function sendFileBytes(conn, file, offset, length, digest) {
        var base = progress.sent;
        var queuedStart = conn.unsent();
        function read(from) {
            return from < length ? file.slice(offset + from, offset + Math.min(length, from + readBytes)).arrayBuffer() : null;
        }
        // The next part is read while this one is sent.
        var next = read(0);
        for (var at = 0; at < length && !conn.closed;) {
            var bytes = new Uint8Array(await next);
            var n = bytes.length;
            next = read(at + n);
            if (digest)
                digest.update(bytes);
            conn.sendBytes(bytes);
            at += n;
            await conn.whenDrained(unsentBytes);
            var sentHere = Math.max(0, at - Math.max(0, conn.unsent() - queuedStart));
            progress.fileSent = offset + sentHere;
            progress.sent = base + sentHere;
            drawUpload();
        }
        progress.sent = base + length;
        progress.fileSent = offset + length;
    }

    function Refusal(path, reply) {
        this.path = path;
        this.text = reply.text;
        this.closed = !!reply.closed;
    }
    function expect(reply, path) {
        if (!reply.ok)
            throw new Refusal(path, reply);
        return reply;
    }
    function stopIfCancelled() {
        if (state.cancelRequested)
            throw new Refusal("", { text: "cancelled during the upload" });
    }

    function octalTime(file) { return String(Math.floor((file.lastModified || Date.now()) / 1000)); }

    async function uploadTree(conn) {
        var dirs = directoriesOf(state.entries);
        var files = state.entries.slice().sort(function (a, b) { return a.path < b.path ? -1 : 1; });
        var now = String(Math.floor(Date.now() / 1000));
        for (var i = 0; i < dirs.length; i++)
            expect(await conn.command("mkdir", [dirs[i], "0755", now]), dirs[i]);
        var sums = [];
        var keepSums = $("manifest-on-disc").checked;
        for (var j = 0; j < files.length; j++) {
            stopIfCancelled();
            var entry = files[j];
            var digest = keepSums ? new Sha256() : null;
            progress.fileName = entry.path;
            progress.fileSize = entry.size;
            progress.fileSent = 0;
            drawUpload();
            if (entry.size <= pieceBytes) {
                var stored = conn.command("putFile", [entry.path, String(entry.size), "0644", octalTime(entry.file)]);
                await sendFileBytes(conn, entry.file, 0, entry.size, digest);
                expect(await stored, entry.path);
            } else {
                expect(await conn.command("putFileStart", [entry.path]), entry.path);
                // The next pieces go while the replies of the earlier ones are on their way;
                // the first refusal stops the sending, and the replies owed are read.
                var owed = [];
                var refusal = null;
                for (var done = 0; done < entry.size && !refusal && !state.cancelRequested;) {
                    var piece = Math.min(pieceBytes, entry.size - done);
                    owed.push(conn.command("putFileContinue", [String(piece)]));
                    await sendFileBytes(conn, entry.file, done, piece, digest);
                    done += piece;
                    while (owed.length >= piecesAhead || (owed.length && done >= entry.size)) {
                        var reply = await owed.shift();
                        refusal = refusal || (reply.ok ? null : reply);
                    }
                }
                for (var k = 0; k < owed.length; k++) {
                    var late = await owed[k];
                    refusal = refusal || (late.ok ? null : late);
                }
                var ended = await conn.command("putFileEnd", ["0644", octalTime(entry.file)]);
                if (refusal)
                    expect(refusal, entry.path);
                stopIfCancelled();
                expect(ended, entry.path);
            }
            if (digest)
                sums.push(manifestLine(digest.hex(), entry.path));
        }
        // A checksum list of the session's own stays on the disc as it is.
        if (keepSums && !state.entries.some(function (e) { return e.path === "SHA256SUMS"; })) {
            var text = new TextEncoder().encode(sums.sort(function (a, b) { return pathOf(a) < pathOf(b) ? -1 : 1; }).join(""));
            var put = conn.command("putFile", ["SHA256SUMS", String(text.length), "0644", now]);
            conn.sendBytes(text);
            expect(await put, "SHA256SUMS");
        }
        // The files put into a directory changed its time: set it again, deepest first.
        for (var k = dirs.length - 1; k >= 0; k--)
            expect(await conn.command("mkdir", [dirs[k], "0755", now]), dirs[k]);
    }
    function pathOf(line) { return line.replace(/^\\?[0-9a-f]{64}  /, ""); }
    function manifestLine(hex, path) {
        if (/[\\\n\r]/.test(path))
            return "\\" + hex + "  " + path.replace(/\\/g, "\\\\").replace(/\n/g, "\\n").replace(/\r/g, "\\r") + "\n";
        return hex + "  " + path + "\n";
    }

    async function uploadTrack(conn, file, type) {
        progress.fileName = file.name;
        progress.fileSize = file.size;
        progress.fileSent = 0;
        for (var done = 0, first = true; first || done < file.size; first = false) {
            stopIfCancelled();
            var piece = Math.min(pieceBytes, file.size - done);
            var stored = conn.command("putTrack", [first ? type : "continue", String(piece)]);
            await sendFileBytes(conn, file, done, piece, null);
            expect(await stored, file.name);
            done += piece;
        }
    }

    function trackInformation(title, performer, trackTitle, number) {
        function quoted(text) { return "'" + text.replace(/['\n\r]/g, " ") + "'"; }
        var text = "# written by the burn page\n";
        if (title)
            text += "Albumtitle=\t" + quoted(title) + "\n";
        if (performer)
            text += "Albumperformer=\t" + quoted(performer) + "\n";
        text += "Tracktitle=\t" + quoted(trackTitle) + "\n";
        if (performer)
            text += "Performer=\t" + quoted(performer) + "\n";
        return text + "Tracknumber=\t" + number + "\n";
    }

    async function uploadTracks(conn) {
        var title = $("cd-title").value.trim();
        var performer = $("cd-performer").value.trim();
        for (var i = 0; i < state.tracks.length; i++) {
            var track = state.tracks[i];
            await uploadTrack(conn, track.file, track.type);
            if (title || performer) {
                var name = track.file.name.replace(/\.[^.]*$/, "");
                var info = new TextEncoder().encode(trackInformation(title, performer, name, i + 1));
                var stored = conn.command("putTrack", ["inf", String(info.length)]);
                conn.sendBytes(info);
                expect(await stored, track.file.name);
            }
        }
    }

    function optionCommands() {
        var list = [];
        var medium = $("medium").value;
        if (medium)
            list.push(["setMedium", [medium]]);
        var copies = parseInt($("copies").value, 10) || 1;
        if (copies > 1)
            list.push(["setCopies", [String(Math.min(copies, state.maxCopies))]]);
        if ($("verify").checked && state.verify)
            list.push(["setVerify", []]);
        if ($("close-disc").checked)
            list.push(["setCloseCD", []]);
        if (state.mode === "data") {
            list.push(["setManifest", []]);
            var volume = $("volume").value.trim();
            if (volume)
                list.push(["setVolumeID", [volume.substring(0, 32)]]);
            list.push(["setJoliet", []]);
            list.push(["setRockRidge", []]);
        }
        if ($("writer").value)
            list.push(["setWriter", [$("writer").value]]);
        return list;
    }

    function writerTextFor() {
        var chosen = $("writer").value;
        if (chosen)
            return "writer " + parseInt(chosen, 10);
        return state.writers.length === 1 ? "writer " + state.writers[0].number : "the writer";
    }

    var manifestLines = [];
    var imageParts = [];

    // "INFO manifest <sum> <path>" as a line of a checksum file ("<sum>  <path>"), in the bytes
    // the server sent, so that the names are those on the disc.
    function manifestBytes(bytes) {
        var rest = bytes.subarray(14);
        var blank = rest.indexOf(32);
        var out = new Uint8Array(rest.length + 2);
        out.set(rest.subarray(0, blank + 1), 0);
        out[blank + 1] = 32;
        out.set(rest.subarray(blank + 1), blank + 2);
        out[out.length - 1] = 10;
        return out;
    }

    function onJobLine(line, bytes) {
        var m = /^HINT job ([0-9]+)/.exec(line);
        if (m) {
            state.job = parseInt(m[1], 10);
            root.dataset.job = String(state.job);
            remember();
            if ($("keep-burning").checked)
                goOffline();
            return;
        }
        if (line.lastIndexOf("INFO manifest ", 0) === 0) {
            if (bytes)
                manifestLines.push(manifestBytes(bytes));
            return;
        }
        if (line.lastIndexOf("INFO checkBurn ", 0) === 0 || line.lastIndexOf("INFO disc ", 0) === 0)
            return;
        var e = L.interpretJobLine(line, state.writerText, $("medium").value, "");
        if (e.reservedWriter > 0) {
            state.writerText = "writer " + e.reservedWriter;
            if (state.job)
                remember();
        }
        switch (e.kind) {
        case "StageChange":
            if (e.stage === "queue")
                setStage("queue", t("Queued", "Waiting in the queue, place") + " " + e.number);
            else if (e.stage === "medium")
                setStage("medium", e.text.charAt(0).toUpperCase() + e.text.substring(1));
            else if (e.stage === "image")
                setStage("image", t("Image", "Making the disc image"));
            else if (e.stage === "writing") {
                setStage("writing", t("Writing", "Writing"));
                setBar("job-bar", 0, "0%");
            } else if (e.stage === "fixating")
                setStage("fixating", t("Fixating", "Fixating the disc"));
            else if (e.stage === "verifying") {
                state.verified = true;
                setStage("verifying", t("Verifying", "Verifying the disc"));
            } else
                setStage(e.stage, e.stage);
            break;
        case "Percent":
            setBar("job-bar", e.percent, Math.round(e.percent) + "%");
            $("job-bar").dataset.percent = String(e.percent);
            break;
        case "TrackMegabytes":
            $("job-detail").dataset.mb = e.number + " " + t("Of", "of") + " " + e.total + " MB";
            drawDetail();
            break;
        case "DriveBuffer":
            $("job-detail").dataset.buffer = t("Buffer", "drive buffer") + " " + e.number + "%";
            drawDetail();
            break;
        case "MediumRejected":
        case "CopyFailed":
            say("job-detail", e.text, true);
            break;
        case "Cancelled":
            setStage("cancelled", t("Cancelling", "Cancelling ..."));
            break;
        default:
            break;
        }
    }
    function drawDetail() {
        var d = $("job-detail").dataset;
        $("job-detail").textContent = [d.mb, d.buffer].filter(function (x) { return x; }).join(" \u00b7 ");
    }

    // From now on the server sends this connection nothing; a second one follows the job.
    async function goOffline() {
        if (!state.conn || state.offline || !state.job)
            return;
        state.offline = true;
        state.conn.sendLine("setBurnOffline");
        say("job-detail", t("Offline", "The job goes on without this page."));
        var follower = new Connection(protocolURL());
        state.follower = follower;
        if (!(await follower.opening).ok)
            return;
        await follower.command("setProtocol", ["6"]);
        var reply = await follower.command("followJob", [String(state.job)], onJobLine);
        if (state.busy)
            jobEnded(reply);
    }

    function advice(message) {
        if (/disc|medium|CD|DVD|reservation/.test(message))
            return t("AdviceDisc", "Insert a suitable disc and press Burn again.");
        if (/too big|does not fit|space/.test(message))
            return t("AdviceSize", "Leave some files out, or choose a larger medium.");
        if (/Anonymous|Not logged in/.test(message))
            return t("AdviceLogin", "Sign in with an account.");
        return t("AdviceRetry", "Check the options and try again.");
    }

    function finish(ok, text, adviceText) {
        state.busy = false;
        show("progress-section", false);
        show("result-section", true);
        say("result", text, !ok);
        $("result").dataset.ok = ok ? "yes" : "no";
        $("advice").textContent = adviceText || "";
        root.dataset.outcome = ok ? "done" : "failed";
        try { localStorage.removeItem("burnPageJob"); } catch (e) { /* private mode */ }
        if (state.follower)
            state.follower.close();
        drawChoice();
        $("again-button").focus();
    }

    function jobEnded(reply) {
        if (!state.busy)
            return;
        var link = $("manifest-link");
        if (reply.ok && state.kind === "image") {
            var blob = new Blob(imageParts, { type: "application/octet-stream" });
            var imageLink = $("image-link");
            imageLink.href = URL.createObjectURL(blob);
            imageLink.hidden = false;
            imageLink.dataset.bytes = String(blob.size);
            finish(true, t("ImageDone", "The image is ready.") + " (" + humanSize(blob.size) + ")");
            return;
        }
        if (reply.ok) {
            if (manifestLines.length) {
                link.href = URL.createObjectURL(new Blob(manifestLines, { type: "text/plain" }));
                link.hidden = false;
            }
            finish(true, state.verified ? t("DoneVerified", "Done: the disc is burnt and every file matches.") : t("Done", "Done: the disc is burnt."));
            return;
        }
        var reason = L.explainFailure(reply.text, state.writerText);
        if (state.cancelRequested || reason === "cancelled") {
            if (!state.offline)
                forgetUpload(state.conn);
            finish(false, t("Cancelled", "Cancelled."));
            root.dataset.outcome = "cancelled";
            return;
        }
        finish(false, t("Failed", "The burn failed:") + " " + (reply.closed ? t("Closed", "The connection ended.") : reason), advice(reply.text));
    }

    // again: the same files once more; the server still holds them in this connection's session.
    async function run(kind, again) {
        if (state.busy)
            return;
        state.busy = true;
        state.kind = kind;
        state.job = 0;
        state.offline = false;
        state.verified = false;
        state.cancelRequested = false;
        state.writerText = writerTextFor();
        manifestLines = [];
        imageParts = [];
        delete root.dataset.outcome;
        delete root.dataset.job;
        delete root.dataset.uploadSeconds;
        $("manifest-link").hidden = true;
        $("image-link").hidden = true;
        show("result-section", false);
        show("progress-section", true);
        show("upload-box", true);
        $("job-detail").textContent = "";
        delete $("job-detail").dataset.mb;
        delete $("job-detail").dataset.buffer;
        setStage("upload", t("Uploading", "Uploading"));
        drawChoice();
        $("cancel-button").disabled = false;
        $("cancel-button").focus();
        var conn = state.conn;
        if (!conn || conn.closed) {
            finish(false, t("Closed", "The connection to the server ended."), t("AdviceRetry", ""));
            return;
        }
        progress.total = chosenBytes();
        progress.sent = 0;
        progress.started = Date.now();
        try {
            var reopened = false;
            if (again && state.uploaded) {
                var opened = await conn.command("openSession", []);
                reopened = opened.ok && opened.lines.some(function (l) { return /^HINT (files|tracks) [1-9]/.test(l); });
            }
            root.dataset.reused = reopened ? "yes" : "no";
            if (reopened) {
                progress.sent = progress.total;
            } else {
                state.uploaded = false;
                expect(await conn.command("newSession", []), "");
                if (state.mode === "audio")
                    await uploadTracks(conn);
                else if (state.mode === "image")
                    await uploadTrack(conn, state.image, "iso");
                else
                    await uploadTree(conn);
            }
            state.uploaded = true;
            root.dataset.uploadSeconds = String((Date.now() - progress.started) / 1000);
            drawUpload();
            stopIfCancelled();
            var options = optionCommands();
            for (var i = 0; i < options.length; i++)
                expect(await conn.command(options[i][0], options[i][1]), options[i][0]);
        } catch (e) {
            if (!(e instanceof Refusal)) {
                // A file that can no longer be read, or a name the page cannot send.
                await forgetUpload(conn);
                finish(false, t("Failed", "The burn failed:") + " " + (progress.fileName ? progress.fileName + ": " : "") + (e.message || String(e)),
                    t("AdviceRetry", ""));
                return;
            }
            if (state.cancelRequested) {
                await forgetUpload(conn);
                finish(false, t("CancelledUpload", "Cancelled during the upload; nothing was burnt."));
                root.dataset.outcome = "cancelled";
                return;
            }
            finish(false, t("Failed", "The burn failed:") + " " + (e.path ? e.path + ": " : "") + L.explainFailure(e.text, state.writerText)
                + (e.text && L.explainFailure(e.text, state.writerText) !== e.text ? " (" + e.text + ")" : ""), advice(e.text));
            await forgetUpload(conn);
            return;
        }
        show("upload-box", false);
        setStage("queue", t("Queued", "Waiting in the queue, place") + " 1");
        if (kind === "image") {
            conn.onSector = function (sector) { imageParts.push(sector); };
            jobEnded(await conn.command("createImage", [], onJobLine));
            conn.onSector = null;
            return;
        }
        var reply = await conn.command("burnSession", [], onJobLine);
        if (!state.offline)
            jobEnded(reply);
    }

    // The server keeps the files of this connection's session until the connection ends, for
    // another copy; a cancel means they are not wanted: an empty session takes their place.
    async function forgetUpload(conn) {
        state.uploaded = false;
        if (!conn || conn.closed)
            return;
        await conn.command("newSession", []);
        await conn.command("closeSession", []);
    }

    function cancel() {
        if (!state.busy)
            return;
        state.cancelRequested = true;
        $("cancel-button").disabled = true;
        if (state.stage === "upload") {
            setStage("upload", t("Cancelling", "Cancelling ..."));
            return;
        }
        setStage("cancelling", t("Cancelling", "Cancelling ..."));
        if (state.offline && state.follower)
            state.follower.command("cancelJob", [String(state.job)]);
        else
            state.conn.sendLine("cancel");
    }

    // A job left to run without the page: shown from the status feed, in the queue by its
    // number and then on the writer it was given, until that writer is free.
    function remember() {
        try {
            localStorage.setItem("burnPageJob", JSON.stringify({ job: state.job, writer: parseInt(state.writerText.replace(/^writer /, ""), 10) || 0 }));
        } catch (e) { /* private mode */ }
    }
    function showEarlierJob() {
        var saved;
        try { saved = JSON.parse(localStorage.getItem("burnPageJob") || "null"); } catch (e) { return; }
        if (!saved || !saved.job || !window.fetch)
            return;
        var box = element("p", "earlier", "");
        box.id = "earlier-job";
        box.setAttribute("role", "status");
        box.dataset.job = String(saved.job);
        root.insertBefore(box, root.firstChild);
        var seenWriter = false;
        (function poll() {
            fetch("/status.json", { cache: "no-store" }).then(function (r) { return r.json(); }).then(function (status) {
                var label = t("EarlierJob", "Your earlier job") + " " + saved.job + ": ";
                var waiting = (status.waiting || []).filter(function (j) { return j.job === saved.job; })[0];
                var writer = (status.writers || []).filter(function (w) { return w.number === saved.writer; })[0];
                if (waiting) {
                    box.dataset.state = "queued";
                    box.textContent = label + t("Queued", "Waiting in the queue, place") + " " + (waiting.rank + 1);
                } else if (writer && writer.state !== "free") {
                    seenWriter = true;
                    box.dataset.state = writer.state;
                    box.textContent = label + writer.state + " " + writer.percent + "% (writer " + writer.number + ")"
                        + (writer.state === "writing" ? " \u00b7 " + t("Buffer", "drive buffer") + " " + writer.fifo + "%" : "");
                } else {
                    box.dataset.state = "ended";
                    box.textContent = label + t("JobEnded", "has ended; see the latest burns on the status page.");
                    if (seenWriter || !writer)
                        try { localStorage.removeItem("burnPageJob"); } catch (e) { /* private mode */ }
                    return;
                }
                setTimeout(poll, 1000);
            }).catch(function () { setTimeout(poll, 3000); });
        })();
    }

    // ---------------------------------------------------------------- SHA-256, streamed

    function Sha256() {
        this.h = new Uint32Array([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19]);
        this.block = new Uint8Array(64);
        this.used = 0;
        this.length = 0;
        this.w = new Uint32Array(64);
    }
    var K = new Uint32Array([
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
        0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
        0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
        0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2]);
    Sha256.prototype.compress = function (p, at) {
        var w = this.w, h = this.h, i;
        for (i = 0; i < 16; i++)
            w[i] = (p[at + 4 * i] << 24) | (p[at + 4 * i + 1] << 16) | (p[at + 4 * i + 2] << 8) | p[at + 4 * i + 3];
        for (i = 16; i < 64; i++) {
            var a = w[i - 15], b = w[i - 2];
            var s0 = ((a >>> 7) | (a << 25)) ^ ((a >>> 18) | (a << 14)) ^ (a >>> 3);
            var s1 = ((b >>> 17) | (b << 15)) ^ ((b >>> 19) | (b << 13)) ^ (b >>> 10);
            w[i] = (w[i - 16] + s0 + w[i - 7] + s1) | 0;
        }
        var A = h[0], B = h[1], C = h[2], D = h[3], E = h[4], F = h[5], G = h[6], H = h[7];
        for (i = 0; i < 64; i++) {
            var S1 = ((E >>> 6) | (E << 26)) ^ ((E >>> 11) | (E << 21)) ^ ((E >>> 25) | (E << 7));
            var t1 = (H + S1 + ((E & F) ^ (~E & G)) + K[i] + w[i]) | 0;
            var S0 = ((A >>> 2) | (A << 30)) ^ ((A >>> 13) | (A << 19)) ^ ((A >>> 22) | (A << 10));
            var t2 = (S0 + ((A & B) ^ (A & C) ^ (B & C))) | 0;
            H = G; G = F; F = E; E = (D + t1) | 0; D = C; C = B; B = A; A = (t1 + t2) | 0;
        }
        h[0] += A; h[1] += B; h[2] += C; h[3] += D; h[4] += E; h[5] += F; h[6] += G; h[7] += H;
    };
    Sha256.prototype.update = function (bytes) {
        var at = 0;
        this.length += bytes.length;
        if (this.used > 0) {
            var n = Math.min(64 - this.used, bytes.length);
            this.block.set(bytes.subarray(0, n), this.used);
            this.used += n;
            at = n;
            if (this.used < 64)
                return;
            this.compress(this.block, 0);
            this.used = 0;
        }
        for (; at + 64 <= bytes.length; at += 64)
            this.compress(bytes, at);
        this.block.set(bytes.subarray(at), 0);
        this.used = bytes.length - at;
    };
    Sha256.prototype.hex = function () {
        var bits = this.length * 8;
        var tail = new Uint8Array(((this.used + 9 + 63) >> 6) * 64 - this.used);
        tail[0] = 0x80;
        var view = new DataView(tail.buffer);
        view.setUint32(tail.length - 8, Math.floor(bits / 4294967296));
        view.setUint32(tail.length - 4, bits >>> 0);
        var length = this.length;
        this.update(tail);
        this.length = length;
        var out = "";
        for (var i = 0; i < 8; i++)
            out += (this.h[i] >>> 0).toString(16).padStart(8, "0");
        return out;
    };
    window.BurnPageSha256 = Sha256;

    // ---------------------------------------------------------------- wiring

    $("password").value = "";
    $("signin").addEventListener("submit", function (event) {
        event.preventDefault();
        signIn(false);
    });
    $("anonymous-button").addEventListener("click", function () { signIn(true); });
    $("pick-files").addEventListener("change", function () {
        addFiles(Array.prototype.map.call(this.files, function (f) { return { path: f.name, file: f }; }));
        this.value = "";
    });
    $("pick-folder").addEventListener("change", function () {
        addFiles(Array.prototype.map.call(this.files, function (f) { return { path: f.webkitRelativePath || f.name, file: f }; }));
        this.value = "";
    });
    $("clear-button").addEventListener("click", function () {
        state.uploaded = false;
        state.entries = [];
        state.tracks = [];
        state.image = null;
        drawChoice();
    });
    Array.prototype.forEach.call(document.querySelectorAll("input[name=mode]"), function (radio) {
        radio.addEventListener("change", drawChoice);
    });
    var drop = $("drop");
    drop.addEventListener("keydown", function (event) {
        if (event.key === "Enter" || event.key === " ") {
            event.preventDefault();
            $("pick-files").click();
        }
    });
    drop.addEventListener("dragover", function (event) {
        event.preventDefault();
        drop.classList.add("over");
    });
    drop.addEventListener("dragleave", function () { drop.classList.remove("over"); });
    drop.addEventListener("drop", function (event) {
        event.preventDefault();
        drop.classList.remove("over");
        var items = event.dataTransfer.items;
        var entries = [];
        for (var i = 0; items && i < items.length; i++) {
            var entry = items[i].webkitGetAsEntry && items[i].webkitGetAsEntry();
            if (entry)
                entries.push(entry);
        }
        if (entries.length === 0) {
            addFiles(Array.prototype.map.call(event.dataTransfer.files, function (f) { return { path: f.name, file: f }; }));
            return;
        }
        var out = [];
        Promise.all(entries.map(function (entry) { return readEntry(entry, "", out); })).then(function () { addFiles(out); });
    });
    $("burn-button").addEventListener("click", function () { run("burn"); });
    $("image-button").addEventListener("click", function () { run("image"); });
    $("cancel-button").addEventListener("click", cancel);
    $("keep-burning").addEventListener("change", function () {
        if (this.checked && state.busy && state.job && state.kind === "burn")
            goOffline();
    });
    $("again-button").addEventListener("click", function () { run(state.kind === "image" ? "image" : "burn", true); });
    $("new-button").addEventListener("click", function () {
        state.uploaded = false;
        show("result-section", false);
        state.entries = [];
        state.tracks = [];
        state.image = null;
        drawChoice();
        $("pick-files").focus();
    });
    drawChoice();
    showEarlierJob();
})();
