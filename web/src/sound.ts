// The desktop's three cues from the same WAV files. Browsers play sound only
// after the player has touched the page, so the files are fetched and decoded
// on the first tap or key; before that, and whenever anything fails, a cue is
// silence and never an error.
type Cue = "roll" | "score" | "win";

export class ClientSoundManager {
  private context: AudioContext | null = null;
  private readonly buffers = new Map<Cue, AudioBuffer>();
  private playing: AudioBufferSourceNode | null = null;

  constructor(private readonly soundsDir: string) {
    const unlock = () => {
      window.removeEventListener("pointerdown", unlock, true);
      window.removeEventListener("keydown", unlock, true);
      this.unlock();
    };
    window.addEventListener("pointerdown", unlock, true);
    window.addEventListener("keydown", unlock, true);
  }

  play_roll(): void { this.play("roll"); }
  play_score(): void { this.play("score"); }
  play_win(): void { this.play("win"); }

  private unlock(): void {
    try {
      const Context = window.AudioContext;
      if (!Context) return;
      const context = new Context();
      this.context = context;
      context.resume().catch(() => undefined);
      // One after another: the browser reuses one connection for them
      // instead of opening three at once, each counted by the server's
      // limit of new connections per address.
      (async () => {
        for (const cue of ["roll", "score", "win"] as Cue[]) {
          try {
            const response = await fetch(`${this.soundsDir}/${cue}.wav`);
            if (!response.ok) continue;
            this.buffers.set(cue, await context.decodeAudioData(await response.arrayBuffer()));
          } catch {
            // this cue stays silent
          }
        }
      })();
    } catch {
      this.context = null;
    }
  }

  // A cue started while another plays replaces it.
  private play(cue: Cue): void {
    const buffer = this.buffers.get(cue);
    if (!this.context || !buffer) return;
    try {
      this.playing?.stop();
      const source = this.context.createBufferSource();
      source.buffer = buffer;
      source.connect(this.context.destination);
      source.start();
      this.playing = source;
    } catch {
      this.playing = null;
    }
  }
}
