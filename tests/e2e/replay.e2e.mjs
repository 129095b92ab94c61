// A meeting tied to its recording, in the page: Chromium's fake microphone plays three
// recorded LibriVox sentences with known silences into the offline engine; each saved
// line's place in the recording is compared with where ffmpeg finds speech in the saved
// MP3, a tap (and Enter) on a bubble plays that line and stops at its end, and the
// exported subtitles are read by Chromium's own WebVTT parser and by ffprobe; a line corrected
// from the keyboard is translated again and flows into the export and its subtitles.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, startBackend, stopProgram, launchBrowserWithMic, until, check, run, tempDir, shot, wavSamples, wavOf, lowContrastTexts } from './lib.mjs';

const librivox = '/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-';

function have(program) {
  try { execFileSync(program, ['-version'], { stdio: 'ignore' }); return true; } catch { return false; }
}

// Where sound starts after each silence of an audio file (seconds), by ffmpeg's silence
// detection at a level in dB.
function silenceEnds(file, level) {
  const r = execFileSync('bash', ['-c', `ffmpeg -hide_banner -nostats -i '${file}' -af silencedetect=noise=${level}dB:d=0.8 -f null - 2>&1`]).toString();
  return [...r.matchAll(/silence_end: ([\d.]+)/g)].map((m) => Number(m[1]));
}

function unzip(file, dir) {
  execFileSync('python3', ['-c', 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])', file, dir]);
  return fs.readdirSync(dir).sort();
}

await run({
  async 'a meeting keeps each line\'s place in its recording: replay a line, export subtitles'() {
    if (!have('ffmpeg') || !have('ffprobe')) {
      console.log('ffmpeg is not installed (./scripts/install-deps --tests); skipping');
      process.exit(77);
    }
    // 1.5 s of silence, then the three sentences, each followed by 2 s of silence.
    const wav = wavOf([new Int16Array(24000), ...['0880', '0890', '0930'].map((n) => wavSamples(`${librivox}${n}.wav`))], 2);
    // The pair English and Spanish (the offline engine translates between them), stored as
    // the user's choice in the profile's settings.
    const profile = tempDir('replay');
    execFileSync('python3', ['-c', `import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, text_value TEXT, int_value INTEGER)")
db.executemany("INSERT INTO settings (key, text_value) VALUES (?, ?)", [("firstLanguage", "English"), ("secondLanguage", "Spanish")])
db.commit()`, path.join(profile, 'settings.sqlite')]);
    // The devserver takes the record's upload, and the corrected list as its next version.
    const backend = await startBackend();
    const app = await startApp(['--backend', backend.url, '--mic', 'page', '--engine', 'offline', '--speaker', 'page'],
      { bin: 'parlivo-uitest', profile });
    const ctx = await launchBrowserWithMic(`${wav}%noloop`, { acceptDownloads: true, viewport: { width: 390, height: 844 } });
    try {
      const page = await ctx.newPage();
      await page.goto(app.url);
      await until('the Main state', () => app.saw('event state Main'));
      await app.command('meeting');
      const first = page.locator('[data-name="meeting-translation"] [data-name="first-lang-content"]');
      await until('three finished lines', async () => (await first.allTextContents()).filter((t) => t.trim().length > 3).length >= 3
        && app.count('MainController Recognized') >= 3, 60000);
      await page.waitForTimeout(1000);
      await page.locator('[data-name="meeting-translation"] [data-name="btn-back"]').click();
      const detail = page.locator('[data-name="record-detail"]');
      await until('the record detail', () => detail.isVisible(), 15000);
      const bars = page.locator('[data-name="wavMiddle"] > div');
      await until('the waveform', async () => (await bars.count()) > 20, 10000);

      // Each line's offset lies within 300 ms of where the recording's speech starts.
      const store = JSON.parse(fs.readFileSync(path.join(app.profile, 'data', 'TranslationRecord'), 'utf8'));
      check(store.length === 1, `one record, ${store.length}`);
      const { File: id, AudioFile: audio } = store[0];
      const lines = JSON.parse(JSON.parse(fs.readFileSync(path.join(app.profile, 'data', id), 'utf8')).records);
      check(lines.length === 3, `three lines: ${JSON.stringify(lines)}`);
      const mp3 = path.join(app.profile, 'data', audio);
      // The true starts are the sentences' speech in the input (its silences are digital
      // zeros, its speech clean), moved to the recording by where its first sound begins:
      // the page's capture chain changes the levels, not the times.
      const shift = silenceEnds(mp3, -55)[0] - silenceEnds(wav, -55)[0];
      const starts = silenceEnds(wav, -30).slice(0, 3).map((s) => s + shift);
      check(starts.length === 3 && Math.abs(shift) < 1, `speech in the input at ${starts}, the recording shifted by ${shift} s`);
      console.log(`offsets ${lines.map((l) => l.Offset)} ms; speech in the recording at ${starts.map((s) => Math.round(s * 1000))} ms`
        + ` (the recording is ${Math.round(shift * 1000)} ms off the input)`);
      lines.forEach((l, i) => {
        check(typeof l.Offset === 'number' && typeof l.End === 'number' && l.End > l.Offset, `line ${i} has its span: ${JSON.stringify(l)}`);
        const nearest = Math.min(...starts.map((s) => Math.abs(s * 1000 - l.Offset)));
        check(nearest <= 300, `line ${i} at ${l.Offset} ms is ${Math.round(nearest)} ms from speech`);
      });
      const seconds = Number(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', mp3]).toString());

      // A tap on the third bubble plays from its start and stops at its end.
      const bubbles = detail.locator('[data-name="btn-long-press"]');
      check((await bubbles.count()) === 3, 'three bubbles');
      const before = app.proc.output.length;
      await bubbles.nth(2).click();
      await until('the third line playing', () => /line 3 plays from ([\d.]+) s to ([\d.]+) s/.test(app.proc.output.slice(before)));
      const [, from, to] = /line 3 plays from ([\d.]+) s to ([\d.]+) s/.exec(app.proc.output.slice(before)).map(Number);
      check(Math.abs(from - lines[2].Offset / 1000) < 0.02 && Math.abs(to - lines[2].End / 1000) < 0.02, `played ${from}..${to}`);
      const marked = () => page.evaluate(() => [...document.querySelectorAll('[data-name="record-detail"] [data-name="face-item-root"]')]
        .map((b) => b.classList.contains('bubble-speaking')));
      await until('the third bubble marked', async () => JSON.stringify(await marked()) === '[false,false,true]', 3000);
      const slider = page.locator('[data-name="wavSlider"] input');
      await until('the slider at the line', async () => Math.abs(Number(await slider.inputValue()) - from / seconds * 100) < 3);
      await shot(page, 'record-replay-line-phone');
      await until('the line\'s end', () => /the line stopped at ([\d.]+) s/.test(app.proc.output.slice(before)), 15000);
      const stopped = Number(/the line stopped at ([\d.]+) s/.exec(app.proc.output.slice(before))[1]);
      check(stopped >= to && stopped - to < 0.1, `stopped at ${stopped}, the line ends at ${to}`);
      await until('the paused look', () => page.locator('[data-name="icon-play"]').isVisible());
      await until('no bubble marked once it stopped', async () => JSON.stringify(await marked()) === '[false,false,false]', 3000);
      check(Math.abs(Number(await slider.inputValue()) - stopped / seconds * 100) < 3, 'the slider shows where it stopped');

      // Enter on a focused bubble plays it too.
      const again = app.proc.output.length;
      await bubbles.nth(1).focus();
      await page.keyboard.press('Enter');
      await until('the second line playing by keyboard', () => /line 2 plays from/.test(app.proc.output.slice(again)));
      await until('the second line\'s end', () => /the line stopped at/.test(app.proc.output.slice(again)), 15000);

      // Playback goes on from the end of the second line and marks the third as it is spoken.
      await page.locator('[data-name="btn-play"]').click();
      await until('the third line marked during playback', async () => JSON.stringify(await marked()) === '[false,false,true]', 10000);
      await page.setViewportSize({ width: 1280, height: 800 });
      await shot(page, 'record-replay-playing-desktop');
      await page.setViewportSize({ width: 390, height: 844 });
      await page.locator('[data-name="btn-play"]').click();

      // Export: the subtitles in the archive, read by independent readers.
      await page.locator('[data-name="btn-right-more"]').click();
      const download = page.waitForEvent('download');
      await page.locator('[data-name="func-export"]').click();
      const zip = await (await download).path();
      const dir = tempDir('export');
      const names = unzip(zip, dir);
      for (const n of [`${id}.en-US.srt`, `${id}.en-US.vtt`, `${id}.es-ES.srt`, `${id}.es-ES.vtt`, `${id}.bilingual.vtt`, `${id}_export.txt`]) {
        check(names.includes(n), `${n} in the export: ${names}`);
      }
      // Chromium's WebVTT parser, through a <track> of an <audio> element.
      const cues = async (text) => page.evaluate(async (vtt) => {
        const audioEl = document.createElement('audio');
        const track = document.createElement('track');
        track.kind = 'subtitles';
        track.src = URL.createObjectURL(new Blob([vtt], { type: 'text/vtt' }));
        track.default = true;
        audioEl.append(track);
        document.body.append(audioEl);
        await new Promise((resolve, reject) => { track.onload = resolve; track.onerror = () => reject(new Error('track error')); });
        const list = [...track.track.cues].map((c) => ({ start: c.startTime, end: c.endTime, text: c.text }));
        audioEl.remove();
        return list;
      }, text);
      const english = await cues(fs.readFileSync(path.join(dir, `${id}.en-US.vtt`), 'utf8'));
      check(english.length === lines.length, `as many cues as bubbles: ${english.length} for ${lines.length}`);
      english.forEach((c, i) => check(Math.abs(c.start - lines[i].Offset / 1000) < 0.002, `cue ${i} starts at its line: ${c.start}`));
      console.log(`first cues: ${JSON.stringify(english.slice(0, 2))}`);
      const bilingual = await cues(fs.readFileSync(path.join(dir, `${id}.bilingual.vtt`), 'utf8'));
      check(bilingual.length >= lines.length && bilingual[0].text.includes('\n'), `bilingual cues: ${JSON.stringify(bilingual[0])}`);
      // ffprobe reads the SubRip file as subtitles, one packet per cue.
      const srt = path.join(dir, `${id}.en-US.srt`);
      const probe = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-count_packets', '-show_entries',
        'stream=codec_name,codec_type,nb_read_packets', '-of', 'json', srt]).toString());
      const stream = probe.streams[0];
      check(stream.codec_name === 'subrip' && stream.codec_type === 'subtitle' && Number(stream.nb_read_packets) === english.length,
        `ffprobe: ${JSON.stringify(probe)}`);
      console.log(`ffprobe: ${JSON.stringify(stream)}; ${id}.en-US.srt begins: ${JSON.stringify(fs.readFileSync(srt, 'utf8').slice(0, 160))}`);

      // "Subtitles" in the menu shares them alone.
      await until('the menu closed', () => page.locator('[data-name="pop-more"]').isHidden());
      await page.locator('[data-name="btn-right-more"]').click();
      check((await page.locator('[data-name="func-subtitles"]').textContent()).includes('Subtitles'), 'the Subtitles item');
      const second = page.waitForEvent('download');
      await page.locator('[data-name="func-subtitles"]').click();
      const d = await second;
      check(d.suggestedFilename() === `${id}_subtitles.zip`, `name ${d.suggestedFilename()}`);
      const only = unzip(await d.path(), tempDir('subtitles'));
      check(only.length === 5 && only.every((n) => /\.(srt|vtt)$/.test(n)), `the subtitle files alone: ${only}`);

      // A correction from the keyboard: the record has a summary and a to-do list from the
      // assistant (written into its file as the assistant would), the context-menu key on
      // the first bubble opens its menu, Edit opens the text.
      await until('the menu closed', () => page.locator('[data-name="pop-more"]').isHidden());
      await detail.locator('[data-name="btn-back"]').click();
      await until('the detail closed', async () => (await detail.count()) === 0);
      const listFile = path.join(app.profile, 'data', id);
      const stored = JSON.parse(fs.readFileSync(listFile, 'utf8'));
      stored.tasks = JSON.stringify([{ IsDone: true, Content: 'GetTask' }, { IsDone: false, Content: 'Consider the family' }]);
      stored.summary = '- The young man is not ill disposed.';
      fs.writeFileSync(listFile, JSON.stringify(stored));
      await app.command('records');
      await page.locator('[data-name="translateItem"]').first().click();
      await until('the record detail again', () => detail.isVisible());
      check(await page.locator('[data-name="assistant-outdated"]').isHidden(), 'nothing out of date before a correction');
      await detail.locator('[data-name="btn-long-press"]').first().focus();
      await page.keyboard.press('ContextMenu');
      const editItem = page.locator('[data-name="btn-item"]', { hasText: 'Edit' });
      await until('the Edit item', () => editItem.isVisible(), 5000);
      await editItem.focus();
      await page.keyboard.press('Enter');
      const field = page.locator('[data-name="edit-source"] textarea');
      await until('the line\'s text to edit', async () => (await field.inputValue()) === lines[0].Source, 5000);
      const corrected = 'He was not an ill disposed young man.';
      await field.fill(corrected);
      await shot(page, 'record-edit-line-phone');
      let low = await lowContrastTexts(page);
      check(low.length === 0, `texts below AA contrast on the edit panel: ${low.join('; ')}`);
      await page.locator('[data-name="btn-edit-save"]').click();
      const firstSource = detail.locator('[data-name="first-lang-content"]').first();
      await until('the corrected bubble', async () => (await firstSource.textContent()) === corrected, 15000);
      const line0 = JSON.parse(JSON.parse(fs.readFileSync(listFile, 'utf8')).records)[0];
      check(line0.Source === corrected && line0.Recognized === lines[0].Source && line0.Translate && line0.Translate !== lines[0].Translate,
        `the saved line: ${JSON.stringify(line0)}`);
      check(/desfavorable|dispuesto|dispuso|enfermo/.test(line0.Translate), `translated again: ${line0.Translate}`);
      await until('the out-of-date notice', () => page.locator('[data-name="assistant-outdated"]').isVisible());
      await shot(page, 'record-edit-outdated-phone');
      low = await lowContrastTexts(page);
      check(low.length === 0, `texts below AA contrast with the notice: ${low.join('; ')}`);
      await page.locator('[data-name="btn-right-more"]').click();
      const third = page.waitForEvent('download');
      await page.locator('[data-name="func-export"]').click();
      const after = tempDir('export-after');
      unzip(await (await third).path(), after);
      const exported = fs.readFileSync(path.join(after, `${id}_export.txt`), 'utf8');
      check(exported.startsWith(`${corrected}\n${line0.Translate}\n\n`), `the export reads the correction: ${JSON.stringify(exported.slice(0, 120))}`);
      const cuesAfter = await cues(fs.readFileSync(path.join(after, `${id}.en-US.vtt`), 'utf8'));
      check(cuesAfter[0].text === corrected, `the subtitles read it too: ${JSON.stringify(cuesAfter[0])}`);

      // The devserver keeps the record's one registration, now at version 2 with the list as corrected.
      const registrations = () => JSON.parse(execFileSync('python3', ['-c', `import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
print(json.dumps(db.execute("SELECT content_file, COALESCE(version, 1) FROM records WHERE record_id = ?", (sys.argv[2],)).fetchall()))`,
      path.join(backend.data, 'devserver.sqlite'), id]).toString());
      const rows = await until('the corrected list at the devserver', () => {
        const r = registrations();
        return r.length === 1 && r[0][1] === 2 && r;
      }, 20000).catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(registrations())}`); });
      const sent = JSON.parse(fs.readFileSync(path.join(backend.data, 'files', rows[0][0].split('/').pop()), 'utf8'));
      const sentLine = JSON.parse(sent.records)[0];
      check(sentLine.Source === corrected && sentLine.Recognized === lines[0].Source && sentLine.Translate === line0.Translate,
        `the devserver's list: ${JSON.stringify(sentLine)}`);
      console.log(`devserver: record ${id} at version ${rows[0][1]}, its first line ${JSON.stringify(sentLine.Source)}`);
    } finally {
      await ctx.close();
      await stopProgram(app.proc);
      await stopProgram(backend.proc);
    }
  },
});
