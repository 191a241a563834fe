// Temporary: screenshots of every preset at two sizes (not a test file: no .cases.mjs).
import { writeFileSync } from "node:fs";
import { makeShowcaseDb, openPage, pauseClock, answered, startDashboard, shutdown } from "./support.mjs";
const presets = (process.env.PRESETS ?? "main,side,stack,desk,analyst,story").split(",");
const sizes = (process.env.SIZES ?? "1280x800,1920x1080").split(",").map((s) => s.split("x").map(Number));
const fixture = makeShowcaseDb();
const server = await startDashboard(fixture.db);
try {
  for (const [width, height] of sizes) {
    for (const preset of presets) {
      const report = await openPage(server, { path: `/?view=${preset}`, clock: true, context: { viewport: { width, height } } });
      const { page } = report;
      await page.clock.runFor(500);
      await page.waitForFunction(() => window.__droviStarted === true, null, { timeout: 60000, polling: 100 });
      await answered(report, "/api/pulse");
      await new Promise((r) => setTimeout(r, 1500));
      await pauseClock(page);
      await page.evaluate(() => window.__hq.graph?.frames(600));
      for (let s = 0; s < 12; s += 1) await page.clock.fastForward(1000);
      await page.clock.runFor(300);
      await new Promise((r) => setTimeout(r, 500));
      await page.clock.runFor(100);
      const session = await report.context.newCDPSession(page);
      const { data } = await session.send("Page.captureScreenshot", { format: "png" });
      writeFileSync(`/tmp/p7shots/${preset}-${width}x${height}.png`, Buffer.from(data, "base64"));
      console.log("shot", preset, width, height, JSON.stringify(await page.evaluate(() => window.__hq.counts?.())));
      await report.context.close();
    }
  }
} finally {
  await shutdown();
}
