// What a line the server sends during a job means, read the way the command-line client reads
// it (the tests hold both to the same transcripts), and the command lines the page sends,
// encoded as that client encodes them. No page state here: burn.js draws what these return.
(function (global) {
    "use strict";

    function startsWith(text, prefix) { return text.lastIndexOf(prefix, 0) === 0; }
    function isDigits(text) { return /^[0-9]+$/.test(text); }

    function event(kind, fields) {
        var e = { kind: kind, stage: "none", percent: 0, number: 0, total: 0, text: "", writer: 0, reservedWriter: 0 };
        for (var key in fields)
            e[key] = fields[key];
        return e;
    }
    function stage(name, text) { return event("StageChange", { stage: name, text: text || "" }); }

    // "[buf  97%]" in a raw progress line of the writing program.
    function driveBuffer(text) {
        var m = /\[buf *(-?[0-9]+)%/.exec(text);
        return m ? parseInt(m[1], 10) : null;
    }

    function explainRejection(code, text, who) {
        switch (code) {
        case 900:
            return "the disc in " + who + " is not blank; it was ejected, insert a blank one";
        case 901: {
            var expected = text.indexOf(" expected, ");
            var found = text.indexOf(" found");
            if (expected >= 0 && found > expected)
                return "the disc in " + who + " is a " + text.substring(expected + 11, found) + ", not a " + text.substring(0, expected) + "; it was ejected";
            return "the disc in " + who + " is not of the type asked for; it was ejected";
        }
        case 902:
            return "the disc in " + who + " is blank, but a written one is needed; it was ejected";
        case 904:
            return "the disc in " + who + " carries no user ID; it was ejected";
        case 905: {
            var open = text.indexOf('"');
            var close = open < 0 ? -1 : text.indexOf('"', open + 1);
            var key = close < 0 ? "" : text.substring(open + 1, close);
            return "the disc in " + who + " carries the user ID \"" + key + "\", not the one accepted; it was ejected";
        }
        default:
            return text;
        }
    }

    var exactFailures = {
        "empty session": "there is nothing to burn: the session is empty",
        "reservation timeout": "no usable disc was inserted in time",
        "reservation cancelled": "cancelled",
        "waiting for writer cancelled": "cancelled",
        "waiting for reader cancelled": "cancelled",
        "not supported": "the server does not support this job (it answered \"not supported\")",
        "can't make CD-image": "the server could not build the disc image",
        "mkisofs timeout": "building the disc image stalled on the server",
        "no open session": "the server has no open session for this job",
        "session too big": "the files are larger than the server allows for one disc",
        "out of disk space": "the server's spool is full",
        "No ISO 9660 image": "the disc holds no data track that can be read",
        "Anonymous use is not permitted.": "the server does not allow anonymous use: give --user",
        "no audio CD support": "the server does not make audio CDs",
        "no MP3 decoding": "the server does not decode MP3 files",
        "no ogg decoding": "the server does not decode Ogg Vorbis files"
    };

    function isMediumWord(text) {
        return text !== "" && text !== "writer" && /^[A-Za-z0-9+_-]+$/.test(text);
    }

    // A final failure in a person's words; only whole messages of the server are translated,
    // as plinth does (a "401" line's text that merely contains a known word stays as it is).
    function explainFailure(message, who) {
        if (Object.prototype.hasOwnProperty.call(exactFailures, message))
            return exactFailures[message];
        var m = /^([1-9][0-9]*) verify errors$/.exec(message);
        if (m) {
            var n = parseInt(m[1], 10);
            return "the disc does not match its source, " + n + (n === 1 ? " difference" : " differences");
        }
        if (message === "No such device or address")
            return "the server cannot reach " + who + ": " + message;
        var head = "No ", tail = " writer available!";
        if (startsWith(message, head) && message.length > head.length + tail.length
            && message.substring(message.length - tail.length) === tail) {
            var words = message.substring(head.length, message.length - tail.length);
            var blank = words.indexOf(" ");
            var medium = blank < 0 ? words : words.substring(blank + 1);
            var speed = blank < 0 ? "" : words.substring(0, blank);
            var isSpeed = /^[0-9]+x$/.test(speed);
            if (isMediumWord(medium) && (blank < 0 || isSpeed)) {
                medium = medium.replace(/_/g, " ");
                if (isSpeed)
                    return "no writer on the server can write a " + medium + " at " + speed;
                return "no writer on the server writes a " + medium;
            }
        }
        if (startsWith(message, "Writer \"") && message.length > 16 && message.substring(message.length - 16) === "\" not available!")
            return "the server has no writer " + message.substring(7, message.length - 16) + "\"";
        if (message === "cancelled" || / cancelled\.?$/.test(message))
            return "cancelled";
        if (message === "not empty -> eject")
            return "the disc in " + who + " is not blank";
        return message;
    }

    var hintStages = {
        "making image": "image", "cdrecord started": "writing", "growisofs started": "writing",
        "dvd-format started": "writing", "blanking TOC": "blanking", "fixating": "fixating",
        "verifying": "verifying", "readcd started": "reading"
    };

    // One line received before a job's final reply. who names the writer ("writer 2", or "the
    // writer"); medium is the one asked for ("" is a CD-R); insertWhat, when given, is the disc
    // waited for in place of a blank one.
    function interpretJobLine(received, who, medium, insertWhat) {
        var line = received;
        var writer = 0;
        if (line.length > 2 && line.charAt(0) === "W") {
            var blank = line.indexOf(" ");
            if (blank >= 0 && isDigits(line.substring(1, blank))) {
                writer = parseInt(line.substring(1, blank), 10);
                line = line.substring(blank + 1);
            }
        }
        if (writer > 0)
            who = "writer " + writer;
        var wanted = insertWhat ? insertWhat : "a blank " + (medium ? medium : "CD-R");
        var e = event("Ignored");
        var text, m;
        if (startsWith(line, "HINT ")) {
            text = line.substring(5);
            if (startsWith(text, "rank ")) {
                e = stage("queue");
                e.number = (parseInt(text.substring(5), 10) || 0) + 1;
            } else if (text === "writer reserved") {
                e = stage("medium", "insert " + wanted + " into " + who);
            } else if (text === "CD detected") {
                e = event("Info", { text: "disc detected" });
            } else if (text === "image ready") {
                e = event("Info", { text: "image ready" });
            } else if (Object.prototype.hasOwnProperty.call(hintStages, text)) {
                e = stage(hintStages[text]);
            } else if (startsWith(text, "percentDone ")) {
                e = event("Percent", { percent: parseFloat(text.substring(12)) || 0 });
            } else if (startsWith(text, "KByte ")) {
                e = event("ImageKilobytes", { number: parseInt(text.substring(6), 10) || 0 });
            } else if ((m = /^Track +([-+]?[0-9]+): *([-+]?[0-9]+) +of +([-+]?[0-9]+)/.exec(text))) {
                e = event("TrackMegabytes", { number: parseInt(m[2], 10), total: parseInt(m[3], 10) });
            }
        } else if (startsWith(line, "CDRECORD ") || startsWith(line, "MKISOFS ") || startsWith(line, "READCD ") || startsWith(line, "DAZovudaz ")) {
            var buffer = driveBuffer(line.substring(line.indexOf(" ") + 1));
            e = buffer === null ? event("ToolLine") : event("DriveBuffer", { number: buffer });
            e.text = line;
        } else if (startsWith(line, "INFO ")) {
            text = line.substring(5);
            if ((m = /^Please insert the master CD into the drive No\. *([-+]?[0-9]+)/.exec(text)))
                e = stage("medium", "insert the disc to copy into drive " + parseInt(m[1], 10));
            else if (startsWith(text, "Please insert a "))
                e = stage("medium", "insert " + wanted + " into " + who);
            else
                e = event("Info", { text: text });
            var number = text.indexOf("No. ");
            if (number >= 0 && number + 4 < text.length && text.charAt(number + 4) >= "1" && text.charAt(number + 4) <= "9")
                e.reservedWriter = parseInt(text.substring(number + 4), 10);
        } else if (line.length > 4 && isDigits(line.substring(0, 3)) && line.charAt(3) === " ") {
            var code = parseInt(line.substring(0, 3), 10);
            text = line.substring(4);
            if (code === 101) {
                var copy = text.lastIndexOf("(copy ");
                e = event("CopyFinished", { number: copy < 0 ? 1 : (parseInt(text.substring(copy + 6), 10) || 0) });
            } else if (code === 401) {
                e = event("CopyFailed", { text: explainFailure(text, who) });
            } else if (code === 300) {
                e = event("Cancelled");
            } else if (code === 701) {
                e = event("Sector", { number: startsWith(text, "sector ") ? (parseInt(text.substring(7), 10) || 0) : 0 });
            } else if (code === 702) {
                e = event("Placeholder", { text: text });
            } else if (code === 903) {
                e = event("MediumUserID", { text: text });
            } else if (code >= 900 && code <= 905) {
                if (code === 901 && text.indexOf(" expected, ") < 0)
                    return event("Ignored");
                e = event("MediumRejected", { text: explainRejection(code, text, who), number: code });
            }
        }
        e.writer = writer;
        return e;
    }

    // One argument of a command line at protocol version 4 and later: printable ASCII but "%"
    // as it is, a character of two or three UTF-8 bytes as "%u" and four hex digits, any other
    // byte as "%" and two.
    function encodeArgument(text) {
        if (text === "")
            throw new Error("An argument cannot be empty");
        var bytes = new TextEncoder().encode(text);
        var out = "";
        function hex(n, width) { var s = n.toString(16).toUpperCase(); while (s.length < width) s = "0" + s; return s; }
        for (var i = 0; i < bytes.length;) {
            var c = bytes[i];
            if (c >= 0x21 && c <= 0x7e && c !== 0x25) {
                out += String.fromCharCode(c);
                i++;
                continue;
            }
            if (c === 0)
                throw new Error("An argument cannot carry a NUL byte");
            var cont = function (b) { return b !== undefined && (b & 0xc0) === 0x80; };
            if (c >= 0xc2 && c < 0xe0 && cont(bytes[i + 1])) {
                out += "%u" + hex(((c & 0x1f) << 6) | (bytes[i + 1] & 0x3f), 4);
                i += 2;
                continue;
            }
            if (c >= 0xe0 && c < 0xf0 && cont(bytes[i + 1]) && cont(bytes[i + 2])) {
                var code = ((c & 0x0f) << 12) | ((bytes[i + 1] & 0x3f) << 6) | (bytes[i + 2] & 0x3f);
                if (code >= 0x800 && !(code >= 0xd800 && code <= 0xdfff)) {
                    out += "%u" + hex(code, 4);
                    i += 3;
                    continue;
                }
            }
            out += "%" + hex(c, 2);
            i++;
        }
        return out;
    }

    var maxLineLength = 8191;

    function buildCommand(command, args) {
        var line = command;
        (args || []).forEach(function (a) { line += " " + encodeArgument(String(a)); });
        if (new TextEncoder().encode(line).length > maxLineLength)
            throw new Error("The command line is longer than " + maxLineLength + " bytes");
        return line;
    }

    // Why the server would refuse a name before a byte is sent ("" when it takes it): the
    // rules of its name check and of its spool, which a browser can break with a dropped tree.
    function refusedName(path) {
        var parts = path.split("/");
        for (var i = 0; i < parts.length; i++) {
            if (parts[i] === "..")
                return "a part of the name is \"..\"";
            if (new TextEncoder().encode(parts[i]).length > 255)
                return "a part of the name is longer than 255 bytes";
        }
        if (path.indexOf("\u0000") >= 0)
            return "the name holds a NUL character";
        try {
            buildCommand("putFileStart", [path]);
        } catch (e) {
            return "the name is too long for a command line";
        }
        return "";
    }

    global.BurnLines = {
        interpretJobLine: interpretJobLine,
        explainFailure: explainFailure,
        encodeArgument: encodeArgument,
        buildCommand: buildCommand,
        refusedName: refusedName
    };
})(this);
