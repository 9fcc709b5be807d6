// Temporary start page: shows that the page runs and that the bridge answers.
// The main window replaces it.
import { createRoot } from "react-dom/client";
import { useEffect, useState } from "react";
import { invoke } from "../core/bridge";

function StartPage() {
  const [serviceUrl, setServiceUrl] = useState<string>("");
  const [error, setError] = useState<string>("");
  useEffect(() => {
    invoke("app_config", {}).then(
      (config) => setServiceUrl(config.serviceUrl),
      (reason: string) => setError(reason),
    );
  }, []);
  return (
    <main>
      <h1>Quelvio</h1>
      <p id="service-url">{serviceUrl}</p>
      <p id="bridge-error">{error}</p>
    </main>
  );
}

createRoot(document.getElementById("root")!).render(<StartPage />);
