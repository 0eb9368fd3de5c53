from velmora.crons.cron import CronJob
from velmora.quillet.cloud import CloudError
from velmora.quillet.recipes.artistmixes import ArtistMixes
from velmora.quillet.recipes.because import BecauseYouListened


class Mixes(CronJob):
    name: str = "mixes"
    hours: int = 12

    def __init__(self):
        super().__init__()

    def run(self):
        try:
            ArtistMixes()
            BecauseYouListened()
        except CloudError as e:
            print("Failed to run mixes cron job")
            print(e)
