import { useEffect, useState } from "react";
import { invoke, listen, mount } from "./globals";
import { SettingsProvider } from "./SettingsContext";

function Pill() {
  const [state, setState] = useState("idle");
  useEffect(() => {
    invoke<{ state: string }>("get_current_recording_state").then(
      (answer) => setState(answer.state),
      (text: string) => console.error("[Pill]", text),
    );
    const stop = listen<{ state: string }>("recording-state-changed", (event) => setState(event.payload.state));
    return () => {
      void stop.then((unlisten) => unlisten());
    };
  }, []);
  return <div className="pill" data-state={state} />;
}

mount(
  <SettingsProvider>
    <Pill />
  </SettingsProvider>,
);
